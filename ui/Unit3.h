#pragma once
// The traffic monitor: what crossed the relay, live, from the main window's
// recorder. Not modal; closing it only hides it and frees the recorder's
// rows (the counters stay with the main window). The view is brought up to
// date a fixed number of times a second, however fast the bytes go.

#include "platform/Types.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;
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
    QPushButton* Button1;  // "&Pause", a toggle
    QPushButton* Button2;  // "C&lear"
    QPushButton* Button3;  // "&Save...", also Ctrl+S
    QCheckBox* CheckBox1;  // "&Text only"
    TTrafficView* View1;
    QTimer* Timer1;

    static constexpr int RefreshMs = 100;

    // Shows the window (or brings it forward) and starts recording rows.
    void ShowMonitor();
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Button3Click(TObject* Sender);
    void CheckBox1Click(TObject* Sender);
    void Timer1Timer(TObject* Sender);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void UpdateCounters();
    TTrafficLog* log_;
};

extern TForm3* Form3;
