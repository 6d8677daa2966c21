#pragma once

// The threads practice work runs on: the Whisper warm-up, both listeners' gradings and the listener self-test. Not
// Qt's global pool, which the engine's activation and the sign-in requests need at once: a first Whisper load holds
// its thread for the whole model download, and a grading waits behind it, so on a machine of two cores they would
// take every global thread and a click on Activate would wait for the download.
//
//     practicePool().start([] { listener->grade(take, sentence); });

#include <QThreadPool>

namespace vantorelle {

// Made on first use, owned by the application object; its jobs are waited for when that goes, as the global pool's
// are. Main thread.
QThreadPool& practicePool();

}  // namespace vantorelle
