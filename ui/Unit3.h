#pragma once
// The traffic monitor: what crossed the relay, live, from the main window's
// recorder. Not modal; closing it only hides it and frees the recorder's
// rows (the counters stay with the main window). The view is brought up to
// date a fixed number of times a second, however fast the bytes go. Saving
// and logging to a file take the rows out as a copy and write them on a
// thread of their own (bridge/TrafficFile.h), so the relay never waits for
// them.

#include "platform/Types.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class TTrafficFile;
class TTrafficLog;
class TTrafficView;

class TForm3 : public QWidget {
    Q_OBJECT
public:
    TForm3(TTrafficLog* log, QWidget* parent);
    ~TForm3() override;

    QLabel* Label1;        // bytes toward the device
    QLabel* Label2;        // bytes toward the application
    QLabel* Label3;        // connections made
    QLabel* Label4;        // how long the present connection has lasted
    QLabel* Label5;        // why the last one ended
    QPushButton* Button1;  // "&Pause", a toggle; says so while paused
    QPushButton* Button2;  // "C&lear"
    QPushButton* Button3;  // "&Save...", also Ctrl+S
    QPushButton* Button4;  // "Log to &file...", a toggle
    QCheckBox* CheckBox1;  // "&Text only"
    QLabel* Label7;        // "T&ime"
    QComboBox* ComboBox1;  // the time shown: clock, or since the row before
    QLabel* Label6;        // what the last copy, save or log did
    TTrafficView* View1;
    QTimer* Timer1;

    static constexpr int RefreshMs = 100;

    // Shows the window (or brings it forward) and starts recording rows.
    void ShowMonitor();
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Button3Click(TObject* Sender);
    void Button4Click(TObject* Sender);
    void CheckBox1Click(TObject* Sender);
    void ComboBox1Change(TObject* Sender);
    void Timer1Timer(TObject* Sender);

    // The file rows are logged to now; empty when none.
    QString LogPath() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void UpdateCounters();
    // The file dialog for `title`; empty when cancelled.
    QString AskPath(const QString& title, const QString& name, bool append);
    QString Header(const QString& what) const;
    // Hands the log what rows it has room for; `all` takes a last row that
    // may still change too.
    void FeedLog(bool all);
    void EndLog();
    void Failed(const QString& what, const QString& path, const QString& error);

    TTrafficLog* log_;
    // Children of this window, so that a writer still at work when the
    // program ends finishes before it goes.
    TTrafficFile* save_ = nullptr;
    TTrafficFile* logFile_ = nullptr;
    qint64 logNext_ = 0;
};

extern TForm3* Form3;
