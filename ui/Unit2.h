#pragma once
// The settings dialog. Its controls are the live settings: other handlers
// read them at the moment they need a value. Created once at start-up and
// kept, hidden, until the end.

#include "platform/Types.h"

#include <QAbstractSpinBox>
#include <QDialog>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// A spin edit without bounds: its text stays as the user left it (empty,
// negative or not a number at all), and its value is that text read by the
// integer rule, 0 when it does not read as one. The arrows and the Up and
// Down keys step by 1, wrapping at the ends of 32 bits.
// Its value, bounds and step are properties, as on Qt's own spin boxes,
// so that screen readers read the number it shows.
class TSpinEdit : public QAbstractSpinBox {
    Q_OBJECT
    Q_PROPERTY(int value READ Value WRITE SetValue)
    Q_PROPERTY(int minimum READ Minimum CONSTANT)
    Q_PROPERTY(int maximum READ Maximum CONSTANT)
    Q_PROPERTY(int singleStep READ SingleStep CONSTANT)
public:
    explicit TSpinEdit(QWidget* parent);
    std::int32_t Value() const;
    void SetValue(std::int32_t value);
    static int Minimum() { return INT32_MIN; }
    static int Maximum() { return INT32_MAX; }
    static int SingleStep() { return 1; }
    void stepBy(int steps) override;

protected:
    StepEnabled stepEnabled() const override;
};

class TForm2 : public QDialog {
    Q_OBJECT
public:
    // Modal to `parent` (the main window) only, so that the tray stays live
    // while the dialog is open.
    explicit TForm2(QWidget* parent = nullptr);
    ~TForm2() override;

    QGroupBox* GroupBox1;
    QCheckBox* CheckBox1;  // "Start with Windows": the autostart entry
    QCheckBox* CheckBox2;  // "Create port on startup"
    QCheckBox* CheckBox3;  // "Run minimized"
    QCheckBox* CheckBox6;  // "Allways connected"
    QCheckBox* CheckBox8;  // "Enable strict baudrate emulation"
    QGroupBox* GroupBox2;
    QLabel* Label1;
    QLineEdit* Edit1;      // program to run after the port is created
    QCheckBox* CheckBox4;  // "On startup only"
    QCheckBox* CheckBox5;  // "Enabled"
    QPushButton* Button1;  // "&Ok"
    QPushButton* Button2;  // "&Cancel"
    QGroupBox* GroupBox3;
    TSpinEdit* SpinEdit1;  // idle seconds
    QCheckBox* CheckBox7;  // "Disconnect after "
    QLabel* Label3;
    // The line as the device server is told to run it (RFC 2217).
    QGroupBox* GroupBox4;
    QCheckBox* CheckBox9;  // the mode: on, the link speaks Telnet with the COM-port option
    QLabel* Label4;
    QComboBox* ComboBox1;  // data bits, 5 to 8
    QLabel* Label5;
    QComboBox* ComboBox2;  // parity: None, Odd, Even, Mark, Space
    // TLS with the device server: on or off, what verifies the server, the
    // client's certificate. Only the paths are kept, never a file's content.
    QGroupBox* GroupBox5;
    QCheckBox* CheckBox10;  // "TLS"
    QLabel* Label6;
    QLineEdit* Edit2;  // "TLSCA": the CA file
    QLabel* Label7;
    QLineEdit* Edit3;  // "TLSPin": the server certificate's SHA-256
    QLabel* Label8;
    QLineEdit* Edit4;  // "TLSCert": the client certificate
    QLabel* Label9;
    QLineEdit* Edit5;  // "TLSKey": its private key's file

    // The idle timer's interval for the seconds field: seconds x 1000 in
    // 32-bit arithmetic, taken as an unsigned count of milliseconds; a
    // product that does not fit in 32 bits is the longest interval the
    // timer holds, never what is left of it after wrapping.
    std::uint32_t IdleIntervalMs() const;

    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);

    // Modal show: centred the first time, afterwards where it was. Ends
    // with "&Ok" or "&Cancel" (or the close button, as "&Cancel"), never
    // with a showing anew (see KeepModalInReach).
    int ShowModal();

private:
    // Hides the dialog and has ShowModal show it again, as a new window of
    // the window system, with the settings as they stand.
    void ShowAgain();
    bool inShowModal_ = false;
    bool showingAgain_ = false;
};

extern TForm2* Form2;
