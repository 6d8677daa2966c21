#pragma once

// The file chooser behind "Choose recordings…": a modal dialog for several existing files (never a folder), its
// title the job's message, its accept button "Add", one filter holding the file-name patterns of every audio and
// video type, opening in the user's home folder.
//
//     job.setRecordingChooser(&chooseRecordingFiles);

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "voices/voice_build_job.h"

class QFileDialog;

namespace vantorelle {

// "Recordings (*.aac *.flac … *.wav)": the patterns of these MIME types, each once, in one filter.
QString recordingNameFilter(const QStringList& mimeTypes);

// Makes `dialog` the chooser that `request` asks for.
void setUpRecordingDialog(QFileDialog& dialog, const RecordingChooserRequest& request);

// Shows the dialog and waits for it; the chosen files, or nothing when the user cancelled.
std::optional<QList<QUrl>> chooseRecordingFiles(const RecordingChooserRequest& request);

}  // namespace vantorelle
