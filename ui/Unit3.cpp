/*
 * Builds the traffic monitor window: a row of counter labels, a row of buttons, the row view and a
 * status line, with a timer that feeds any open log file, refreshes the view and updates the
 * counters each RefreshMs. Monitor1Click creates the one instance once; ShowMonitor starts the
 * recorder and the timer, and closeEvent ends the log, stops both and unpauses. Saving copies
 * every held row into a TTrafficFile in Replace mode and finishes it at once. Logging opens one in
 * Append mode that FeedLog fills from logNext_ on every tick until EndLog. Each writer signals
 * Done, after which the window drops and deletes it.
 */
#include "ui/Unit3.h"

#include "bridge/TrafficFile.h"
#include "bridge/TrafficLog.h"
#include "platform/Application.h"
#include "port/VSPortLib_TLB.h"
#include "ui/FormLayout.h"
#include "ui/TrafficView.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <limits>
#include <utility>

// Set by the constructor and cleared by the destructor only while it still points to that window;
// Monitor1Click uses it to create the window once.
TForm3* Form3 = nullptr;

namespace {

// Whole seconds only, with hours unpadded: 3 725 000 ms gives s = 3725, so 3725 / 3600 = 1, 62 %
// 60 = 2, 3725 % 60 = 5, and the result is "1:02:05".
QString Duration(qint64 ms)
{
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// What one pass of the loop hands the log at most: a copy of this much
// costs well under a millisecond.
constexpr qint64 LogBatch = 1 << 20;

}  // namespace

TForm3::TForm3(TTrafficLog* log, QWidget* parent) : QWidget(parent, Qt::Window), log_(log)
{
    // Registered first, so Monitor1Click can call ShowMonitor through Form3 right after new
    // returns.
    Form3 = this;
    setWindowTitle(QStringLiteral("Monitor"));
    setFont(FormFont());
    resize(760, 460);
    CentreOnFirstShowing(this);

    auto* counters = new QHBoxLayout;
    counters->setSpacing(18);
    // The five labels are filled in one loop through their member pointers; being selectable lets
    // a value be copied.
    for (QLabel** l : {&Label1, &Label2, &Label3, &Label4, &Label5}) {
        *l = new QLabel(this);
        (*l)->setTextInteractionFlags(Qt::TextSelectableByMouse);
        counters->addWidget(*l);
    }
    counters->addStretch(1);

    Button1 = new QPushButton(QStringLiteral("&Pause"), this);
    // Its checked state is what Button1Click passes to SetPaused.
    Button1->setCheckable(true);
    Button2 = new QPushButton(QStringLiteral("C&lear"), this);
    Button3 = new QPushButton(QStringLiteral("&Save..."), this);
    Button3->setToolTip(QStringLiteral("Save the rows as text (Ctrl+S)"));
    Button4 = new QPushButton(QStringLiteral("Log to &file..."), this);
    // Button4Click sets the checked state itself, so it matches whether a log file is open.
    Button4->setCheckable(true);
    Button4->setToolTip(QStringLiteral("Add every row to a file as it comes, for as long as the monitor is open"));
    CheckBox1 = new QCheckBox(QStringLiteral("&Text only"), this);
    Label7 = new QLabel(QStringLiteral("T&ime"), this);
    ComboBox1 = new QComboBox(this);
    ComboBox1->addItems({QStringLiteral("Clock"), QStringLiteral("Since the row before")});
    Label7->setBuddy(ComboBox1);
    auto* buttons = new QHBoxLayout;
    for (QWidget* w : {static_cast<QWidget*>(Button1), static_cast<QWidget*>(Button2),
                       static_cast<QWidget*>(Button3), static_cast<QWidget*>(Button4),
                       static_cast<QWidget*>(CheckBox1), static_cast<QWidget*>(Label7),
                       static_cast<QWidget*>(ComboBox1)})
        buttons->addWidget(w);
    buttons->addStretch(1);

    Label6 = new QLabel(this);
    Label6->setTextInteractionFlags(Qt::TextSelectableByMouse);

    View1 = new TTrafficView(log_, this);
    View1->setAccessibleName(QStringLiteral("Rows"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(counters);
    layout->addLayout(buttons);
    layout->addWidget(View1, 1);
    layout->addWidget(Label6);

    Timer1 = new QTimer(this);
    Timer1->setInterval(RefreshMs);

    // Each handler is wrapped to run inside Application->Guard; the callable is captured by value
    // into the slot.
    auto guarded = [](auto f) { return [f] { Application->Guard(f); }; };
    connect(Button1, &QPushButton::clicked, this, guarded([this] { Button1Click(Button1); }));
    connect(Button2, &QPushButton::clicked, this, guarded([this] { Button2Click(Button2); }));
    connect(Button3, &QPushButton::clicked, this, guarded([this] { Button3Click(Button3); }));
    connect(Button4, &QPushButton::clicked, this, guarded([this] { Button4Click(Button4); }));
    connect(CheckBox1, &QCheckBox::clicked, this, guarded([this] { CheckBox1Click(CheckBox1); }));
    connect(ComboBox1, &QComboBox::currentIndexChanged, this, guarded([this] { ComboBox1Change(ComboBox1); }));
    // Ctrl+S takes the Save path only while Button3 is enabled, which it is not while a save is
    // still being written.
    connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this, guarded([this] {
                if (Button3->isEnabled())
                    Button3Click(Button3);
            }));
    connect(Timer1, &QTimer::timeout, this, guarded([this] { Timer1Timer(Timer1); }));
    // Copied may be fewer than selected; the message then points to Save..., which writes every
    // row.
    connect(View1, &TTrafficView::Copied, this, [this](qint64 copied, qint64 selected) {
        Label6->setText(copied == selected
                            ? QStringLiteral("Copied %1 line%2.").arg(copied).arg(copied == 1 ? "" : "s")
                            : QStringLiteral("Copied the newest %1 of the %2 lines selected; Save... writes them all.")
                                  .arg(copied)
                                  .arg(selected));
    });
    // Fills the labels before the first tick.
    UpdateCounters();
}

TForm3::~TForm3()
{
    if (Form3 == this)
        Form3 = nullptr;
}

void TForm1::Monitor1Click(TObject*)
{
    // The window's parent is the main window; the constructor sets Form3, so the next line always
    // has an instance.
    if (!Form3)
        new TForm3(&Bridge->Monitor, this);
    Form3->ShowMonitor();
}

void TForm3::ShowMonitor()
{
    // Recording starts before the timer, and one tick runs at once so the view does not wait a
    // full RefreshMs.
    log_->Start();
    Timer1->start();
    Timer1Timer(this);
    show();
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void TForm3::closeEvent(QCloseEvent* event)
{
    // EndLog runs while the recorder still holds its rows, so the log receives the remainder,
    // including the last row. Pause is then cleared and the button reset, so the next showing
    // starts unpaused.
    EndLog();
    Timer1->stop();
    log_->Stop();
    log_->SetPaused(false);
    Button1->setChecked(false);
    Button1->setText(QStringLiteral("&Pause"));
    View1->Refresh();
    event->accept();  // hidden, not destroyed
}

void TForm3::Button1Click(TObject*)
{
    // One tick at once updates the button text to the new state.
    log_->SetPaused(Button1->isChecked());
    Timer1Timer(this);
}

void TForm3::Button2Click(TObject*)
{
    log_->Clear();
    View1->Refresh();
}

void TForm3::CheckBox1Click(TObject*)
{
    log_->SetView(CheckBox1->isChecked() ? TTrafficLog::TView::Text : TTrafficLog::TView::Hex);
    View1->Refresh();
}

void TForm3::ComboBox1Change(TObject*)
{
    log_->SetTimeShown(ComboBox1->currentIndex() == 1 ? TTrafficLog::TTime::SinceBefore : TTrafficLog::TTime::Clock);
    View1->Refresh();
}

// Modal to this window only. The suggested name is `name`, a dash, the current date and time as
// yyyyMMdd-HHmmss and ".txt", placed in the home directory. A typed name without a suffix gets
// .txt.
QString TForm3::AskPath(const QString& title, const QString& name, bool append)
{
    QFileDialog dialog(this, title);
    dialog.setWindowModality(Qt::WindowModal);
    // Qt's own dialog: the same on every desktop, and typed into like any window.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Rows are added to a log file that exists already, not written over it.
    if (append)
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setNameFilter(QStringLiteral("Text files (*.txt);;All files (*)"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setDirectory(QDir::homePath());
    dialog.selectFile(QStringLiteral("%1-%2.txt").arg(
        name, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

QString TForm3::Header(const QString& what) const
{
    // Without the main or settings form, the header gets an empty path and text, 0 and false.
    // Edit2 text that does not read as an integer also gives 0.
    if (!Form1 || !Form2)
        return TTrafficLog::Header(what, QString(), QString(), 0, false, QDateTime::currentDateTime());
    return TTrafficLog::Header(what, Form1->VSP1->CurrentPath(), Form1->Edit1->text(), Form1->Edit2->text().toInt(),
                               Form2->CheckBox9->isChecked(), QDateTime::currentDateTime());
}

void TForm3::Failed(const QString& what, const QString& path, const QString& error)
{
    Label6->setText(QStringLiteral("%1 failed: %2").arg(what, error));
    // Over this window: the main window may be hidden in the tray.
    Application->MessageBox(QStringLiteral("Unable to write %1: %2").arg(path, error), QStringLiteral("Error"),
                            MB_OK | MB_ICONWARNING, this);
}

void TForm3::Button3Click(TObject*)
{
    const QString path = AskPath(QStringLiteral("Save Rows"), QStringLiteral("monitor"), false);
    // save_ is checked after the dialog returns, since its event loop runs other handlers
    // meanwhile; only one save runs at a time.
    if (path.isEmpty() || save_)
        return;
    // A copy of the rows as they are now; the relay goes on meanwhile.
    TTrafficLog::TRows rows = log_->TakeRows(log_->FirstRow(), std::numeric_limits<qint64>::max(), false);
    rows.skipped = 0;
    save_ = new TTrafficFile(path, TTrafficFile::TMode::Replace, Header(QStringLiteral("saved")), this);
    // LinesWritten is read before the writer is released. The exchange clears save_ first, so a
    // new save can start, and deleteLater defers deletion because the writer is still emitting
    // this signal.
    connect(save_, &TTrafficFile::Done, this, [this, path](const QString& error) {
        Application->Guard([&] {
            const qint64 lines = save_->LinesWritten();
            std::exchange(save_, nullptr)->deleteLater();
            Button3->setEnabled(true);
            if (!error.isEmpty())
                Failed(QStringLiteral("Saving"), path, error);
            else
                Label6->setText(QStringLiteral("Saved %1 lines to %2.").arg(lines).arg(path));
        });
    });
    Button3->setEnabled(false);
    Label6->setText(QStringLiteral("Saving to %1...").arg(path));
    save_->Add(std::move(rows));
    save_->Finish();
}

void TForm3::Button4Click(TObject*)
{
    // A click while a log is open ends it, and asks for nothing.
    if (logFile_) {
        EndLog();
        return;
    }
    // The click has just checked the button; it stays unchecked until a file is really open.
    Button4->setChecked(false);
    const QString path = AskPath(QStringLiteral("Log Rows"), QStringLiteral("monitor-log"), true);
    if (path.isEmpty() || logFile_)
        return;
    // From the rows on screen on; the header tells where each run of the log begins.
    logFile_ = new TTrafficFile(path, TTrafficFile::TMode::Append, Header(QStringLiteral("log started")), this);
    // Starting at the first held row puts the rows already on screen into the log too.
    logNext_ = log_->FirstRow();
    // Captured by value, so the Done handler knows its own writer after logFile_ has been cleared
    // or replaced.
    TTrafficFile* file = logFile_;
    connect(file, &TTrafficFile::Done, this, [this, file, path](const QString& error) {
        Application->Guard([&] {
            if (logFile_ == file)  // it ended by itself: a failure
                EndLog();
            // When EndLog ran first, logFile_ is already null, so all that remains is deletion and
            // any error report.
            file->deleteLater();
            if (!error.isEmpty())
                Failed(QStringLiteral("Logging"), path, error);
        });
    });
    Button4->setChecked(true);
    Button4->setText(QStringLiteral("Logging to &file"));
    Label6->setText(QStringLiteral("Logging every row to %1.").arg(path));
    FeedLog(false);
}

QString TForm3::LogPath() const
{
    return logFile_ ? logFile_->Path() : QString();
}

void TForm3::FeedLog(bool all)
{
    if (!logFile_)
        return;
    for (;;) {
        // With, say, 3 MiB of room, the passes hand over 1 MiB each. The loop stops at no room, no
        // rows or a refused Add.
        const qint64 room = std::min(logFile_->Room(), LogBatch);
        if (room <= 0)
            return;
        // On ticks, `all` is false and a last row that may still change is left for later.
        TTrafficLog::TRows rows = log_->TakeRows(logNext_, room, !all);
        const qint64 next = rows.next;
        if (rows.rows.empty() || !logFile_->Add(std::move(rows)))
            return;
        // Advanced only after Add accepts, so refused rows are taken again on a later pass.
        logNext_ = next;
    }
}

void TForm3::EndLog()
{
    if (!logFile_)
        return;
    // Everything left, the last row included, is handed over before Finish.
    FeedLog(true);
    // Done() follows once the rest is written, and takes the writer away.
    logFile_->Finish();
    Label6->setText(QStringLiteral("Logging to %1 ended.").arg(logFile_->Path()));
    // The writer stays a child of this window until its Done handler deletes it.
    logFile_ = nullptr;
    Button4->setChecked(false);
    Button4->setText(QStringLiteral("Log to &file..."));
}

void TForm3::Timer1Timer(TObject*)
{
    FeedLog(false);
    View1->Refresh();
    UpdateCounters();
    if (log_->Paused()) {
        const qint64 n = log_->NotKept();
        // The plural is chosen from n: 1 gives "1 row", 3 gives "3 rows".
        Button1->setText(QStringLiteral("&Paused: %1 row%2 not kept").arg(n).arg(n == 1 ? "" : "s"));
    } else {
        Button1->setText(QStringLiteral("&Pause"));
    }
}

void TForm3::UpdateCounters()
{
    Label1->setText(QStringLiteral("TX: %1 bytes").arg(log_->TxBytes()));
    Label2->setText(QStringLiteral("RX: %1 bytes").arg(log_->RxBytes()));
    Label3->setText(QStringLiteral("Connections: %1").arg(log_->Connections()));
    const qint64 up = log_->ConnectedMs();
    // A negative ConnectedMs means no connection is up.
    Label4->setText(up < 0 ? QStringLiteral("Not connected") : QStringLiteral("Connected for ") + Duration(up));
    Label5->setText(QStringLiteral("Last close: ") + TTrafficLog::CloseReasonText(log_->LastCloseReason()));
}
