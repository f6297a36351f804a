#include "ui/Unit1.h"

#include "platform/Application.h"
#include "platform/HostText.h"
#include "port/VSPortLib_TLB.h"
#include "settings/Settings.h"
#include "ui/FormLayout.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

TForm1* Form1 = nullptr;

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent)
{
    for (auto*& p : panels_) {
        p = new QLabel(this);
        p->setFrameShape(QFrame::Panel);
        p->setFrameShadow(QFrame::Sunken);
        p->setIndent(2);
    }
}

QString TStatusBar::PanelText(int index) const { return panels_[index]->text(); }

void TStatusBar::SetPanelText(int index, const QString& text) { panels_[index]->setText(text); }

void TStatusBar::resizeEvent(QResizeEvent*) { Arrange(); }

void TStatusBar::Arrange()
{
    // Panel 0 is as wide as its longest text needs at the form's font
    // ("... 4000000 bps"); the last panel runs to the right edge.
    panels_[0]->setGeometry(0, 0, 197, height());
    panels_[1]->setGeometry(199, 0, width() - 199, height());
}

TForm1::TForm1(QWidget* parent) : QWidget(parent, Qt::Window)
{
    Form1 = this;

    SetUpWindow();
    CreateConnectionGroup();
    CreateButtons();
    CreateContextMenu();
    CreateTrayIcon();
    CreateStatusBar();
    Bridge = new TBridge(this);
    VSP1 = Bridge->VSP1;
    ClientSocket1 = Bridge->ClientSocket1;
    Timer1 = Bridge->Timer1;
    Timer2 = Bridge->Timer2;
    ConnectHandlers();

    // A failure inside the creation handler is reported and creation goes on.
    Application->Guard([this] { FormCreate(this); });
    UpdatePortTooltip();
}

void TForm1::SetUpWindow()
{
    setWindowTitle(QStringLiteral("Brenmoor Tolvane"));
    setWindowIcon(QIcon(QStringLiteral(":/tolvane-256.png")));
    // Fixed border, system menu and minimize button, no maximize.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(339, 140);
    setFont(FormFont());
    // Centred already before its first showing, so that a box shown over
    // the hidden window ("Run minimized") is centred too; centred again when
    // first shown, should the screen have changed meanwhile.
    CentreOnScreen(this);
    CentreOnFirstShowing(this);
    KeepUnmaximized(this);
    // Message boxes are modal to this window (and the dialog), not to the
    // whole program: the tray icon stays live while one is open.
    Application->MainForm = this;
}

void TForm1::CreateConnectionGroup()
{
    GroupBox1 = MakeGroup(this, QStringLiteral(" Connections "), 8, 8, 321, 73);
    ComboBox1 = InGroup(new QComboBox(GroupBox1), 16, 36, 89, 21);
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    // Port names are case-sensitive: what is typed stays as typed, never
    // completed or matched to a list entry of another case.
    ComboBox1->setCompleter(nullptr);
    Label1 = MakeLabel(GroupBox1, QStringLiteral("Port Name"), 16, 20);
    Label2 = MakeLabel(GroupBox1, QStringLiteral("IP Address"), 144, 20);
    Edit1 = InGroup(new QLineEdit(SettingDefault<QString>("IP"), GroupBox1), 144, 36, 97, 21);
    Edit2 = InGroup(new QLineEdit(SettingDefault<QString>("Port"), GroupBox1), 256, 36, 49, 21);
    Label3 = MakeLabel(GroupBox1, QStringLiteral("Port"), 256, 20);
    Label4 = MakeLabel(GroupBox1, QStringLiteral("<=>"), 112, 40);
    Label5 = MakeLabel(GroupBox1, QStringLiteral(":"), 248, 40);
    // Screen readers name each field by the label above it, not by the
    // group's title (the combo box through the label's relation: its own
    // name is its value, as Qt has it on Linux; the text inside it by name).
    Label1->setBuddy(ComboBox1);
    Label2->setBuddy(Edit1);
    Label3->setBuddy(Edit2);
    ComboBox1->lineEdit()->setAccessibleName(Label1->text());
    Edit1->setAccessibleName(Label2->text());
    Edit2->setAccessibleName(Label3->text());
    // What the field takes, and why a text cannot name a host, as it is typed.
    connect(Edit1, &QLineEdit::textChanged, this, [this] { UpdateAddressTooltip(); });
    UpdateAddressTooltip();
}

void TForm1::UpdateAddressTooltip()
{
    const QString text = Edit1->text();
    const QString why = text.isEmpty() ? QString() : net::HostError(text);
    Edit1->setToolTip(why.isEmpty() ? QStringLiteral("The device's IPv4 or IPv6 address, or its host name") : why);
    Edit1->setAccessibleDescription(why);
}

void TForm1::CreateButtons()
{
    Button1 = Place(new QPushButton(QStringLiteral("Create Port"), this), 152, 88, 81, 25);
    Button2 = Place(new QPushButton(QStringLiteral("Delete Port"), this), 256, 88, 73, 25);
}

void TForm1::CreateContextMenu()
{
    PopupMenu1 = new QMenu(this);
    Settings1 = PopupMenu1->addAction(QStringLiteral("&Settings"));
    Monitor1 = PopupMenu1->addAction(QStringLiteral("&Monitor"));
    setContextMenuPolicy(Qt::CustomContextMenu);
}

void TForm1::CreateTrayIcon()
{
    CoolTrayIcon = new TCoolTrayIcon(this);
    CoolTrayIcon->SetIcon(windowIcon());
    CoolTrayIcon->MinimizeToTray = true;

    PopupMenu2 = new QMenu(this);
    Swowwindow1 = PopupMenu2->addAction(QStringLiteral("&Swow window"));
    N1 = PopupMenu2->addSeparator();
    Exit1 = PopupMenu2->addAction(QStringLiteral("&Exit"));
    CoolTrayIcon->SetStatusNotifierMenu(PopupMenu2);
}

void TForm1::CreateStatusBar()
{
    StatusBar1 = Place(new TStatusBar(this), 0, 121, 339, 19);
    StatusBar1->Arrange();
    StatusBar1->SetPanelText(1, StatusText::NetNone);
}

void TForm1::ConnectHandlers()
{
    // Every handler the loop calls runs through the guard.
    auto guarded = [](auto f) { return [f] { Application->Guard(f); }; };
    connect(Button1, &QPushButton::clicked, this, guarded([this] { Button1Click(Button1); }));
    connect(Button2, &QPushButton::clicked, this, guarded([this] { Button2Click(Button2); }));
    connect(Settings1, &QAction::triggered, this, guarded([this] { Settings1Click(Settings1); }));
    connect(Monitor1, &QAction::triggered, this, guarded([this] { Monitor1Click(Monitor1); }));
    connect(Swowwindow1, &QAction::triggered, this, guarded([this] { Swowwindow1Click(Swowwindow1); }));
    connect(Exit1, &QAction::triggered, this, guarded([this] { Exit1Click(Exit1); }));
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(mapToGlobal(pos)); });
    connect(ComboBox1, &QComboBox::editTextChanged, this, [this] { UpdatePortTooltip(); });
    CoolTrayIcon->OnMouseDown = [this](TObject* s, TMouseButton b, Qt::KeyboardModifiers k, int x, int y) {
        CoolTrayIconMouseDown(s, b, k, x, y);
    };
    // The bridge's reports.
    Bridge->OnPanel = [this](int i, const QString& text) { StatusBar1->SetPanelText(i, text); };
    Bridge->OnBalloon = [this](bool show) {
        const QString why = Bridge->LinkReason();
        if (show)
            CoolTrayIcon->ShowBalloonHint(QStringLiteral("Connection Error"),
                                          QStringLiteral("Unable to connect to device!")
                                              + (why.isEmpty() ? QString() : QStringLiteral("\n") + why),
                                          bitError, 30);
        else
            CoolTrayIcon->HideBalloonHint();
    };
    // Why the attempt failed, beside the network's status.
    Bridge->OnLinkReason = [this](const QString& why) {
        StatusBar1->Panel(1)->setToolTip(why);
        StatusBar1->Panel(1)->setAccessibleDescription(why);
    };
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
    // The bridge goes with the window: the link first (closed without any
    // event), then the port.
    delete Bridge;
    Bridge = nullptr;
}

// The components' events go to the window's handlers, each of which hands
// its event to the bridge (ui/Bridging.cpp).
void TForm1::FormCreate(TObject*)
{
    for (int n = 1; n <= 200; ++n)
        ComboBox1->addItem(QStringLiteral("COM%1").arg(n));
    ComboBox1->setCurrentIndex(0);

    ClientSocket1->OnConnecting = [this](TObject* s, TCustomWinSocket* k) { ClientSocket1Connecting(s, k); };
    ClientSocket1->OnConnect = [this](TObject* s, TCustomWinSocket* k) { ClientSocket1Connect(s, k); };
    ClientSocket1->OnConnectIssued = [this](TObject*, TCustomWinSocket*) { Bridge->ClientSocket1ConnectIssued(); };
    ClientSocket1->OnRead = [this](TObject* s, TCustomWinSocket* k) { ClientSocket1Read(s, k); };
    ClientSocket1->OnDisconnect = [this](TObject* s, TCustomWinSocket* k) { ClientSocket1Disconnect(s, k); };
    ClientSocket1->OnError = [this](TObject* s, TCustomWinSocket* k, TErrorEvent e, int& code) {
        ClientSocket1Error(s, k, e, code);
    };
    // Backpressure: the link tells when its send queue has drained.
    ClientSocket1->OnWrite = [this](TObject* s, TCustomWinSocket* k) { ClientSocket1Write(s, k); };
    ClientSocket1->OnDrainRead = [this](const char* data, qsizetype size) { ClientSocket1DrainRead(data, size); };
    ClientSocket1->OnDrainDropped = [this](qint64 dropped, TCloseReason why) {
        Bridge->ClientSocket1DrainDropped(dropped, why);
    };
    ClientSocket1->OnTelnetUnit = [this](bool fromServer, const TTelnetUnit& u) {
        Bridge->ClientSocket1TelnetUnit(fromServer, u);
    };
    ClientSocket1->OnNote = [this](const QString& row) { Bridge->ClientSocket1Note(row); };
    Timer1->OnTimer = [this](TObject* s) { Timer1Timer(s); };
    Timer2->OnTimer = [this](TObject* s) { Timer2Timer(s); };
    Bridge->Timer3->OnTimer = [this](TObject* s) { Timer3Timer(s); };
    Bridge->Timer4->OnTimer = [this](TObject* s) { Timer4Timer(s); };
    Bridge->Timer5->OnTimer = [this](TObject* s) { Timer5Timer(s); };
    VSP1->OnRxChar = [this](TObject* s, std::int32_t count) { VSP1RxChar(s, count); };
    VSP1->OnOpenClose = [this](TObject* s, WordBool opened) { VSP1OpenClose(s, opened); };
    VSP1->OnTxDrained = [this](TObject* s) { VSP1TxDrained(s); };
    VSP1->OnLineSettings = [this](TObject* s) { VSP1LineSettings(s); };
    VSP1->OnPurge = [this](TObject* s, WordBool in, WordBool out) { VSP1Purge(s, in, out); };
}

void TForm1::SetConnectionFieldsEnabled(bool enabled)
{
    for (QWidget* w : {static_cast<QWidget*>(ComboBox1), static_cast<QWidget*>(Edit1), static_cast<QWidget*>(Edit2),
                       static_cast<QWidget*>(Button1)})
        w->setEnabled(enabled);
}

void TForm1::UpdatePortTooltip()
{
    const QString path = TVSPortAx::PortPath(ComboBox1->currentText());
    ComboBox1->setToolTip(path.isEmpty() ? QStringLiteral("Not a valid port name") : path);
}

void TForm1::ShowFirstTime()
{
    show();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    if (!Application->Guard([&] { FormCloseQuery(this, canClose); }))
        canClose = false;
    if (canClose)
        event->accept();
    else
        event->ignore();
}
