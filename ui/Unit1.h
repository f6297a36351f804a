#pragma once
// The main window: the port name, the device address and port, the two
// buttons, the status bar, the tray icon and its menu. The bridge between
// the port and the device (bridge/Bridge.h) is the window's; the window
// hands it every event of its components through the handlers below, each
// a short forward (ui/Bridging.cpp), and shows what it reports. The tray
// and the ways of ending are in ui/Tray.cpp.

#include "bridge/Bridge.h"
#include "bridge/ScktComp.h"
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

// An attempt that has not connected by then is given up (Timer2).
inline constexpr std::uint32_t AttemptTimeoutMs = TLinkPolicy::AttemptTimeoutMs;
// A device server told to take the COM-port option that has not agreed by
// then, once connected, is taken for one that does not speak it (Timer4).
inline constexpr std::uint32_t ComPortAnswerMs = TLinkPolicy::AgreementMs;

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
    // The port, the link, their timers and the traffic log, and the bytes
    // between them. VSP1, ClientSocket1, Timer1 and Timer2 are the bridge's.
    TBridge* Bridge;
    TVSPortAx* VSP1;
    TClientSocket* ClientSocket1;
    TTimer* Timer1;
    TTimer* Timer2;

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
    // The device server has not agreed to the COM-port option in time.
    void Timer4Timer(TObject* Sender);
    // A connection after a brief one has lasted its probation.
    void Timer5Timer(TObject* Sender);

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
    void ConnectHandlers();

    // "Delete Port" and "&Exit" while an application holds the port: the
    // warning box, and true. False, and nothing shown, when it is free.
    bool RefuseWhilePortInUse();
    // The port name, address and port fields and "Create Port" together.
    void SetConnectionFieldsEnabled(bool enabled);
    // Shows the full path of the port name in the combo box's tooltip.
    void UpdatePortTooltip();
    void UpdateAddressTooltip();
    // What a port is made with: the connection fields and the dialog's
    // settings as they are now.
    TBridgeSettings SettingsForPort() const;
};

extern TForm1* Form1;
