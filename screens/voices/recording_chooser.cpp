#include "screens/voices/recording_chooser.h"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMimeDatabase>
#include <QWindow>
#include <set>

namespace vantorelle {

QString recordingNameFilter(const QStringList& mimeTypes) {
    // Hundreds of types would make hundreds of entries in the dialog's list; one filter holds all their patterns.
    const QMimeDatabase db;
    std::set<QString> patterns;
    for (const QString& name : mimeTypes)
        for (const QString& pattern : db.mimeTypeForName(name).globPatterns()) patterns.insert(pattern);
    QStringList ordered(patterns.begin(), patterns.end());
    return QStringLiteral("Recordings (%1)").arg(ordered.join(QLatin1Char(' ')));
}

void setUpRecordingDialog(QFileDialog& dialog, const RecordingChooserRequest& request) {
    dialog.setFileMode(request.multipleFiles ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setNameFilter(recordingNameFilter(request.mimeTypeFilters));
    dialog.setLabelText(QFileDialog::Accept, request.buttonText);
    dialog.setWindowTitle(request.message);
    dialog.setWindowModality(Qt::ApplicationModal);
    // The user's recordings live under their home folder; left alone, the dialog opens in the program's working
    // folder, which says nothing to the user (the build folder, or / when started from the desktop).
    dialog.setDirectory(QDir::homePath());
}

std::optional<QList<QUrl>> chooseRecordingFiles(const RecordingChooserRequest& request) {
    QFileDialog dialog;
    setUpRecordingDialog(dialog, request);
    // Kept above the window it was asked from, which has no widget to be its parent.
    if (QWindow* over = QGuiApplication::focusWindow()) {
        dialog.winId();
        if (QWindow* handle = dialog.windowHandle()) handle->setTransientParent(over);
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selectedUrls();
}

}  // namespace vantorelle
