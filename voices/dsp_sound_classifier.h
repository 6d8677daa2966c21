#pragma once

#include "voices/sound_classifier.h"

namespace vantorelle {

// Tells speech from other sound with a few measures that speech, and little else, shows together: voicing that comes
// and goes with the syllables, a loudness envelope that rises and falls 2 to 8 times a second, and a pitch that glides
// rather than holding still or jumping from note to note. Windows of 1 s, one every 0.25 s.
//
// Labels: "speech"; "music" for steady tones and notes; "noise" for broadband sound; "other" for sound that fits none
// of them well; "silence".
class DspSoundClassifier final : public SoundClassifier {
public:
    std::optional<std::vector<ClassificationResult>> analyze(std::span<const float> samples) override;

    // The measures of one window, exposed so that tests can show what the labels rest on.
    struct Measures {
        double loudness = 0;        // loudest frame, dB relative to full scale
        double voiced = 0;          // share of the window's loud frames that have a clear pitch
        double flatness = 0;        // mean spectral flatness of the loud frames (0 tonal, about 0.56 white noise)
        double depth = 0;           // spread of the loudness envelope, dB
        double syllabic = 0;        // share of the envelope's modulation between 2 and 8 Hz
        double steadyPitch = 0;     // share of neighbouring voiced frames whose pitch holds still
        double glidingPitch = 0;    // share of neighbouring voiced frames whose pitch moves, by less than a semitone
        double voicingChanges = 0;  // changes between voiced and not voiced, per second
    };
    static std::vector<Measures> measure(std::span<const float> samples);
};

}  // namespace vantorelle
