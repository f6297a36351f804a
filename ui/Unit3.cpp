#include "ui/Unit3.h"

#include "bridge/TrafficLog.h"
#include "platform/Application.h"
#include "ui/FormLayout.h"
#include "ui/TrafficView.h"
#include "ui/Unit1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

TForm3* Form3 = nullptr;

namespace {

QString Duration(qint64 ms)
{
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

TForm3::TForm3(TTrafficLog* log, QWidget* parent) : QWidget(parent, Qt::Window), log_(log)
{
    Form3 = this;
    setWindowTitle(QStringLiteral("Monitor"));
    setFont(FormFont());
    resize(760, 460);
    CentreOnFirstShowing(this);

    auto* counters = new QHBoxLayout;
    counters->setSpacing(18);
    for (QLabel** l : {&Label1, &Label2, &Label3, &Label4, &Label5}) {
        *l = new QLabel(this);
        (*l)->setTextInteractionFlags(Qt::TextSelectableByMouse);
        counters->addWidget(*l);
    }
    counters->addStretch(1);

    Button1 = new QPushButton(QStringLiteral("&Pause"), this);
    Button1->setCheckable(true);
    Button2 = new QPushButton(QStringLiteral("C&lear"), this);
    Button3 = new QPushButton(QStringLiteral("&Save..."), this);
    Button3->setToolTip(QStringLiteral("Save the rows as text (Ctrl+S)"));
    CheckBox1 = new QCheckBox(QStringLiteral("&Text only"), this);
    auto* buttons = new QHBoxLayout;
    for (QWidget* w : {static_cast<QWidget*>(Button1), static_cast<QWidget*>(Button2),
                       static_cast<QWidget*>(Button3), static_cast<QWidget*>(CheckBox1)})
        buttons->addWidget(w);
    buttons->addStretch(1);

    View1 = new TTrafficView(log_, this);
    View1->setAccessibleName(QStringLiteral("Rows"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(counters);
    layout->addLayout(buttons);
    layout->addWidget(View1, 1);

    Timer1 = new QTimer(this);
    Timer1->setInterval(RefreshMs);

    auto guarded = [](auto f) { return [f] { Application->Guard(f); }; };
    connect(Button1, &QPushButton::clicked, this, guarded([this] { Button1Click(Button1); }));
    connect(Button2, &QPushButton::clicked, this, guarded([this] { Button2Click(Button2); }));
    connect(Button3, &QPushButton::clicked, this, guarded([this] { Button3Click(Button3); }));
    connect(CheckBox1, &QCheckBox::clicked, this, guarded([this] { CheckBox1Click(CheckBox1); }));
    connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this,
            guarded([this] { Button3Click(Button3); }));
    connect(Timer1, &QTimer::timeout, this, guarded([this] { Timer1Timer(Timer1); }));
    UpdateCounters();
}

TForm3::~TForm3()
{
    if (Form3 == this)
        Form3 = nullptr;
}

void TForm1::Monitor1Click(TObject*)
{
    if (!Form3)
        new TForm3(&Monitor, this);
    Form3->ShowMonitor();
}

void TForm3::ShowMonitor()
{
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
    Timer1->stop();
    log_->Stop();
    log_->SetPaused(false);
    Button1->setChecked(false);
    View1->Refresh();
    event->accept();  // hidden, not destroyed
}

void TForm3::Button1Click(TObject*)
{
    log_->SetPaused(Button1->isChecked());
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

void TForm3::Button3Click(TObject*)
{
    QFileDialog dialog(this, QStringLiteral("Save Rows"));
    dialog.setWindowModality(Qt::WindowModal);
    // Qt's own dialog: the same on every desktop, and typed into like any window.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("Text files (*.txt);;All files (*)"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setDirectory(QDir::homePath());
    dialog.selectFile(QStringLiteral("monitor-%1.txt").arg(QDateTime::currentDateTime().toString(
        QStringLiteral("yyyyMMdd-HHmmss"))));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().first();
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    // In pieces: the whole text at once would take several times the rows' room.
    constexpr qint64 Piece = 4096;
    for (qint64 line = log_->FirstLine(); written && line < log_->EndLine(); line += Piece) {
        const QByteArray text = log_->Text(line, line + Piece - 1).toUtf8();
        written = file.write(text) == text.size();
    }
    if (!written || !file.commit())
        Application->MessageBox(QStringLiteral("Unable to write %1: %2").arg(path, file.errorString()),
                                QStringLiteral("Error"), MB_OK | MB_ICONWARNING);
}

void TForm3::Timer1Timer(TObject*)
{
    View1->Refresh();
    UpdateCounters();
}

void TForm3::UpdateCounters()
{
    Label1->setText(QStringLiteral("TX: %1 bytes").arg(log_->TxBytes()));
    Label2->setText(QStringLiteral("RX: %1 bytes").arg(log_->RxBytes()));
    Label3->setText(QStringLiteral("Connections: %1").arg(log_->Connections()));
    const qint64 up = log_->ConnectedMs();
    Label4->setText(up < 0 ? QStringLiteral("Not connected") : QStringLiteral("Connected for ") + Duration(up));
    Label5->setText(QStringLiteral("Last close: ") + TTrafficLog::CloseReasonText(log_->LastCloseReason()));
}
