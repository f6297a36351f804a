#pragma once
// The main window: the port name, the device address and port, the two
// buttons, the status bar, the tray icon and its menu, and the whole state of
// the bridge. Its handlers are spread over the folders of their subsystems:
// start-up here and in app/, the port lifecycle in port/, the network link
// and the relay in bridge/, the tray and the ways of ending in ui/Tray.cpp.

#include "bridge/ComPortProtocol.h"
#include "bridge/LinkLife.h"
#include "bridge/ScktComp.h"
#include "bridge/TrafficLog.h"
#include "platform/Timer.h"
#include "platform/TrayIcon.h"
#include "platform/Types.h"

#include <QWidget>
#include <cstdint>

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class TVSPortAx;

// Two panels: panel 0 of fixed width, panel 1 to the right edge.
class TStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget* parent);
    QString PanelText(int index) const;
    void SetPanelText(int index, const QString& text);
    QLabel* Panel(int index) const { return panels_[index]; }
    void Arrange();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* panels_[2];
};

// Every text the two status panels show.
namespace StatusText {
inline const QString PortNone = QStringLiteral("Virtual COM: Not Connected");
inline const QString PortCreated = QStringLiteral("Virtual COM: Created");
inline const QString PortAttached = QStringLiteral("Virtual COM Attached");
inline QString PortOpened(std::int32_t baud) { return QStringLiteral("Virtual COM: Connected - %1 bps").arg(baud); }
// The speed the device server confirmed it runs the device's line at.
inline QString PortDeviceAt(quint32 baud) { return QStringLiteral("Virtual COM: Device at %1 bps").arg(baud); }
inline const QString NetNone = QStringLiteral("Network: Not Connected");
inline const QString NetConnecting = QStringLiteral("Network: Connecting...");
inline const QString NetConnected = QStringLiteral("Network: Connected");
inline const QString NetError = QStringLiteral("Network: Connection Error");
}  // namespace StatusText

// An attempt that has not connected by then is given up (Timer2).
inline constexpr std::uint32_t AttemptTimeoutMs = 7000;
// While data waits for the device, a given-up attempt (or a connection the
// device ended at once) is followed by another after a pause (Timer3) that
// doubles each time up to the longest.
inline constexpr std::uint32_t RetryFirstPauseMs = 2000;
inline constexpr std::uint32_t RetryLongestPauseMs = 16000;
// A device server told to take the COM-port option that has not agreed by
// then, once connected, is taken for one that does not speak it (Timer4).
inline constexpr std::uint32_t ComPortAnswerMs = 5000;

// The answer field of the end-of-session query.
struct TWMQueryEndSession {
    std::int32_t Result = 0;
};

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Fields, in the order the window declares them.
    QGroupBox* GroupBox1;
    QComboBox* ComboBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* Edit1;
    QLineEdit* Edit2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QPushButton* Button1;
    QPushButton* Button2;
    QMenu* PopupMenu1;
    QAction* Settings1;
    QAction* Monitor1;
    TCoolTrayIcon* CoolTrayIcon;
    QMenu* PopupMenu2;
    QAction* Swowwindow1;
    QAction* N1;
    QAction* Exit1;
    TStatusBar* StatusBar1;
    TTimer* Timer1;
    TTimer* Timer2;
    TTimer* Timer3;
    TTimer* Timer4;
    TVSPortAx* VSP1;
    // What crossed the relay, for the traffic monitor (ui/Unit3.h).
    TTrafficLog Monitor;

    // Creation handler, run while the window is being made.
    void FormCreate(TObject* Sender);

    // Port lifecycle.
    void CreateVirtualPort(TObject* Sender, bool OnStartup);
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void VSP1OpenClose(TObject* ASender, WordBool Opened);

    // Network link.
    void ConnectNetwork(TObject* Sender);
    void DisconnectNetwork(TObject* Sender, TCloseReason Why);
    void ClientSocket1Connecting(TObject* Sender, TCustomWinSocket* Socket);
    void ClientSocket1Connect(TObject* Sender, TCustomWinSocket* Socket);
    void ClientSocket1Disconnect(TObject* Sender, TCustomWinSocket* Socket);
    void ClientSocket1Error(TObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode);
    void Timer1Timer(TObject* Sender);
    void Timer2Timer(TObject* Sender);
    // The pause before an automatic retry is over.
    void Timer3Timer(TObject* Sender);

    // Data relay.
    void VSP1RxChar(TObject* ASender, std::int32_t Count);
    void ClientSocket1Read(TObject* Sender, TCustomWinSocket* Socket);
    // The link's send queue drained after backpressure: take what the port held back.
    void ClientSocket1Write(TObject* Sender, TCustomWinSocket* Socket);
    // The port's queue toward the application drained: read the link again.
    void VSP1TxDrained(TObject* ASender);
    // What the device still sent on a connection closed as idle.
    void ClientSocket1DrainRead(const char* data, qsizetype size);

    // The RFC 2217 mode: the application's line settings and flushes go to
    // the device server.
    void VSP1LineSettings(TObject* ASender);
    void VSP1Purge(TObject* ASender, WordBool Input, WordBool Output);
    // The device server has not agreed to the COM-port option in time.
    void Timer4Timer(TObject* Sender);

    // Tray, window and the ways of ending.
    void CoolTrayIconMouseDown(TObject* Sender, TMouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void Swowwindow1Click(TObject* Sender);
    void Exit1Click(TObject* Sender);
    void Settings1Click(TObject* Sender);
    // The traffic monitor, ui/Unit3.cpp.
    void Monitor1Click(TObject* Sender);
    void FormCloseQuery(TObject* Sender, bool& CanClose);
    void WMQueryEndSession(TWMQueryEndSession& Message);

    // The start-up's showing. Every first showing, this one or one from the
    // tray, is centred; later ones are where the window was.
    void ShowFirstTime();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The constructor's steps, in the order the fields are declared; the
    // handlers are bound last, in one place.
    void SetUpWindow();
    void CreateConnectionGroup();
    void CreateButtons();
    void CreateContextMenu();
    void CreateTrayIcon();
    void CreateStatusBar();
    void CreateTimers();
    void ConnectHandlers();

    // "Delete Port" and "&Exit" while an application holds the port: the
    // warning box, and true. False, and nothing shown, when it is free.
    bool RefuseWhilePortInUse();
    // The port name, address and port fields and "Create Port" together.
    void SetConnectionFieldsEnabled(bool enabled);
    // The relay's step that reads the port and sends (after what a lost
    // connection left, HeldForDevice), shared by the announcement, the
    // drained link, the resumed server and the connect.
    void SendPortData();
    // Shows the full path of the port name in the combo box's tooltip.
    void UpdatePortTooltip();

    // The network link's life (bridge/LinkLife.h): the one way into a state.
    void EnterLink(TLinkLife next);
    TLinkLife LinkLife = TLinkLife::NoLink;
    // The network link's automatic retries.
    void StartAttempt(TObject* Sender, bool Retry);
    void GiveUpAttempt(TObject* Sender);
    // The pause before the next attempt, when data waits for the device
    // (or `Pause` asks for it all the same).
    void ScheduleRetry(bool Pause = false);
    void EndRetries();
    // An application holds the port and bytes it wrote wait for the device.
    bool DataWaitingForDevice() const;
    // Bytes are on their way between the application and the device, in
    // either direction: the link is not idle.
    bool LinkBusy() const;
    // The "Connection Error" balloon of this run of attempts is up: the
    // retries that follow add none.
    bool TroubleShown = false;
    std::uint32_t RetryPauseMs = RetryFirstPauseMs;

    // The part of the connect event that makes the link carry data: at the
    // connect itself in raw mode, at the server's agreement in the RFC 2217 mode.
    void LinkReady();

    // The RFC 2217 mode, bridge/ComPortLink.cpp.
    void StartComPort();
    void ComPortRead(const QByteArray& received);
    void ComPortChanged(unsigned changes);
    void SendLineSettings();
    TLineSettings CurrentLineSettings();
    // Port data may go to the device now (always in raw mode).
    bool DeviceTakesData() const;
    // The connection waits for the server: its agreement, or its resume.
    bool ComPortWaiting() const;
    // Connected, the server's agreement not yet in.
    bool AwaitingComPort() const { return LinkLife == TLinkLife::Agreeing; }
    // Hands port data to the link in the form it carries; the send's result
    // (-1 when the link broke inside the call).
    int SendToDevice(const QByteArray& data);
    // Our Telnet commands, to the monitor and the link.
    void SendCommands(const QByteArray& commands);
    // How the connection closed now drains, with `rest`, the application's
    // bytes that still go to the device: handed to the link as they are in
    // raw mode; in the RFC 2217 mode kept for the server's agreement, with
    // the line settings before them when it has not agreed yet.
    TDrainPlan DrainPlan(QByteArray rest);
    // Panel 0's text while an application holds the port.
    QString PortOpenedText() const;
    TComPortProtocol Telnet;
    bool TelnetLink = false;       // the connection up now speaks Telnet
    // The application's bytes that a connection in the RFC 2217 mode took
    // and did not carry before it was lost; the next one carries them first.
    QByteArray HeldForDevice;
    quint32 LastBaudRate = TLineSettings{}.baudRate;
};

extern TForm1* Form1;

// Unit-level state of the bridge, one instance each for the whole run.
extern TClientSocket* ClientSocket1;
extern std::int32_t ConnectPending;
extern std::int32_t RxTotal;
