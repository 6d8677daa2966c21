#pragma once

// The guide's state and texts: the voice and camera checklists, whose marks fill in as each step really happens
// (read from the engine controller and its camera at every change), the line naming the apps listening now, the
// privacy statement, and one row per common call app, marked "Listening ✓" while that app listens, at most one open.
//
//     GuideView { id: view; engine: Environment.engine }               // QML
//     Repeater { model: view.callApps; delegate: CallAppRow { ... } }
//
// Names of listening apps come from any program on the sound server: they are shown as plain text, as they are.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlListProperty>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <array>

#include "audio/engine_controller.h"
#include "camera/camera_sync_controller.h"

namespace vantorelle {

class GuideView;

// One step of a checklist: its number, its text (styled: grey with the emphasised part in ink), and whether it has
// happened.
class ChecklistStep : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the guide makes its steps")
    Q_PROPERTY(int number READ number CONSTANT)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(bool done READ done NOTIFY doneChanged)

public:
    ChecklistStep(int number, QString text, QObject* parent);

    int number() const { return number_; }
    const QString& text() const { return text_; }
    bool done() const { return done_; }
    void setDone(bool done);
    void setText(const QString& text);

signals:
    void doneChanged();
    void textChanged();

private:
    int number_;
    QString text_;
    bool done_ = false;
};

// One call app of the guide's list: its name, how-to text and help page, whether it listens now, whether it is open.
class CallAppEntry : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the guide makes its rows")
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString howTo READ howTo CONSTANT)
    Q_PROPERTY(QString helpUrl READ helpUrl CONSTANT)
    Q_PROPERTY(QString helpLabel READ helpLabel CONSTANT)
    Q_PROPERTY(QString listeningMark READ listeningMark CONSTANT)
    Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)
    Q_PROPERTY(bool open READ open NOTIFY openChanged)

public:
    CallAppEntry(QString name, QString howTo, QString helpUrl, GuideView& guide);

    const QString& name() const { return name_; }
    const QString& howTo() const { return howTo_; }
    const QString& helpUrl() const { return helpUrl_; }
    // "Open Zoom help".
    QString helpLabel() const;
    QString listeningMark() const;
    bool listening() const { return listening_; }
    bool open() const;

    // The row's header was pressed: opens it (closing any other), or closes it.
    Q_INVOKABLE void toggle();

    void setListening(bool listening);

signals:
    void listeningChanged();
    void openChanged();

private:
    QString name_;
    QString howTo_;
    QString helpUrl_;
    bool listening_ = false;
    GuideView& guide_;
};

class GuideView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vantorelle::EngineController* engine READ engine WRITE setEngine NOTIFY engineChanged)
    Q_PROPERTY(QString expanded READ expanded NOTIFY expandedChanged)
    Q_PROPERTY(QString kicker READ kicker CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString intro READ intro CONSTANT)
    Q_PROPERTY(QQmlListProperty<vantorelle::ChecklistStep> voiceSteps READ voiceSteps CONSTANT)
    Q_PROPERTY(QString videoKicker READ videoKicker CONSTANT)
    Q_PROPERTY(QString videoText READ videoText CONSTANT)
    Q_PROPERTY(QQmlListProperty<vantorelle::ChecklistStep> cameraSteps READ cameraSteps CONSTANT)
    Q_PROPERTY(bool showsSettingsButton READ showsSettingsButton NOTIFY changed)
    Q_PROPERTY(QString settingsButtonLabel READ settingsButtonLabel CONSTANT)
    Q_PROPERTY(QString setUpOutcome READ setUpOutcome NOTIFY changed)
    Q_PROPERTY(QString setUpCommand READ setUpCommand NOTIFY changed)
    Q_PROPERTY(QString markerKicker READ markerKicker CONSTANT)
    Q_PROPERTY(QString markerText READ markerText CONSTANT)
    Q_PROPERTY(QString hearingKicker READ hearingKicker CONSTANT)
    Q_PROPERTY(QString hearingText READ hearingText CONSTANT)
    Q_PROPERTY(bool showsListeningLine READ showsListeningLine NOTIFY changed)
    Q_PROPERTY(QString listeningLine READ listeningLine NOTIFY changed)
    Q_PROPERTY(QString privacyKicker READ privacyKicker CONSTANT)
    Q_PROPERTY(QVariantList privacyParagraphs READ privacyParagraphs CONSTANT)
    Q_PROPERTY(QString callAppKicker READ callAppKicker CONSTANT)
    Q_PROPERTY(QQmlListProperty<vantorelle::CallAppEntry> callApps READ callApps CONSTANT)

public:
    enum class Step { voice1, voice2, voice3, camera1, camera2, camera3 };

    // What the checklists read, at each change of the engine controller.
    struct Live {
        EngineState state = EngineState::stopped;
        QStringList listeners;
        float inputLevel = 0;
        CameraSyncController::Status camera = CameraSyncController::Status::notInstalled;
        bool setUpPrompts = true;  // Set Up brings an administrator's password prompt
    };

    explicit GuideView(QObject* parent = nullptr);

    EngineController* engine() const { return engine_; }
    void setEngine(EngineController* engine);
    // The open row's app name; empty while every row is closed.
    const QString& expanded() const { return expanded_; }
    // Opens the named row, or closes it when it is the open one.
    Q_INVOKABLE void toggle(const QString& name);

    // Each step is judged on its own: a later one can be done while an earlier one is not.
    static bool stepDone(Step step, const Live& live);
    // The camera's set-up button shows while the camera is not running: its device may be what is missing.
    static bool showsSettingsButton(const Live& live);
    // The app name's last word (split at single blanks, empty pieces dropped); empty when there is none.
    static QString lastWord(const QString& appName);
    // Whether any listener names the app: the listener contains the app's last word, or the app name contains the
    // listener, either way without regard to case in the current locale. An empty word or name matches nothing.
    static bool appListens(const QString& appName, const QStringList& listeners);

    QString kicker() const;
    QString title() const;
    QString intro() const;
    // Voice steps 1 to 3, then camera steps 1 to 3.
    const QList<ChecklistStep*>& steps() const { return steps_; }
    QQmlListProperty<ChecklistStep> voiceSteps() { return {this, &voiceSteps_}; }
    QString videoKicker() const;
    QString videoText() const;
    QQmlListProperty<ChecklistStep> cameraSteps() { return {this, &cameraSteps_}; }
    bool showsSettingsButton() const { return showsSettingsButton(live_); }
    QString settingsButtonLabel() const;
    // What came of the set-up button on this page (the camera's own words), with a command to type shown apart;
    // empty before it was pressed.
    QString setUpOutcome() const;
    QString setUpCommand() const;
    QString markerKicker() const;
    QString markerText() const;
    QString hearingKicker() const;
    QString hearingText() const;
    bool showsListeningLine() const { return !live_.listeners.isEmpty(); }
    // "Listening now: " and the names joined by ", ".
    QString listeningLine() const;
    QString privacyKicker() const;
    // Each a map of "title" and "text".
    QVariantList privacyParagraphs() const;
    // The statement's paragraphs (title, text) for a build that can share practice takes, or one that cannot.
    static QVariantList privacyParagraphs(bool canShare);
    QString callAppKicker() const;
    const QList<CallAppEntry*>& entries() const { return rows_; }
    QQmlListProperty<CallAppEntry> callApps() { return {this, &rows_}; }

    // Sets up the camera device (one administrator prompt where the system has one); the outcome shows in the camera's
    // status and under the button.
    void openExtensionsSettings();
    Q_INVOKABLE void openSettings() { openExtensionsSettings(); }
    // The Copy button beside the set-up's command: the text goes to the desktop's clipboard.
    Q_INVOKABLE void copyToClipboard(const QString& text);

signals:
    void engineChanged();
    void expandedChanged();
    void changed();

private:
    void refresh();

    QPointer<EngineController> engine_;
    QMetaObject::Connection engineConnection_;
    Live live_;
    QString expanded_;
    bool setUpPressed_ = false;
    QList<ChecklistStep*> steps_;
    QList<ChecklistStep*> voiceSteps_;
    QList<ChecklistStep*> cameraSteps_;
    QList<CallAppEntry*> rows_;
};

}  // namespace vantorelle
