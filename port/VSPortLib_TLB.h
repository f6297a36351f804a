#pragma once
// The virtual serial port control: one pseudo-terminal whose slave ordinary
// serial applications open under the port's name.
//
// Names: a name without "/" is a symbolic link in PortDirectory(); a name
// with "/" must be an absolute path. Empty, ".", "..", names holding a NUL,
// relative paths with "/", and names whose link would not fit a path are
// refused. Create never replaces a file, a directory or a link that is not a
// stale one of ours.
//
// Operations return COM-style Booleans (WTrue / WFalse); none of them throws
// for a refusal. Events are raised from the Qt event loop through the
// handler guard of the application object.
//
// Data from the application (the slave's writer) is read from the master,
// held here and announced with OnRxChar(Count of new bytes); ReadBytes (or
// ReadStr) takes all of it. While more than ReadBound bytes are held, the
// master is not read, so the application's writes block instead of losing
// data. Data to the application (WriteBytes or WriteStr) is written as the
// master takes it, the rest queued; while no application holds the port it
// is discarded, as a closed UART would. The Str pair maps bytes to
// characters one to one (Latin-1; a character above U+00FF becomes '?').
//
// Across close and reopen the port behaves as a serial port does: the same
// pty stays behind the link for the port's whole life, so an application
// opening it at any moment finds it, and the line settings an application
// made (speed, flow control, VMIN, ...) are still there for the next one.
// When the last application closes it, what it wrote is still read and
// announced, while the bytes it did not read and its exclusive lock
// (TIOCEXCL) are cleared: the next application finds neither.
//
// Line events (SetLineEvents, off by default) tell what applications do to
// a created port's settings and queues: OnLineSettings when its line
// settings (Baudrate, StopBits, FlowControl) differ from the last ones
// seen, OnPurge for a tcflush. The pty master is then in packet mode with
// EXTPROC in the port's local flags; EXTPROC is set again whenever an
// application clears it. What applications see changes in one respect:
// the kernel leaves input processing to the port, so what the port writes
// reaches them unprocessed whatever they set (no canonical lines, echo,
// CR to NL mapping, signal characters or XON/XOFF acted on). Several calls
// of an application between two reads of the port come as one event, and
// none comes while the port does not read (more than ReadBound held, strict
// pacing waiting, or no application holding it, until the last one's end
// is handled); nor is the order kept between a call and data written just
// before it. An attached port raises neither event.
//
// Errors inside the event loop: end of file or EIO on the port means the
// other side closed (an event, not an error). Any other failed read or write
// throws EOleError("read: <errno text>" or "write: ..."), which the handler
// guard shows in an error box; that side's notifier stays off until the
// port's state next changes (data taken or handed over, an open or close,
// pacing), so a lasting fault does not raise a box on every pass of the
// loop. Should the slave's lock be left where the port cannot clear it,
// the pty is replaced after the last close by one with the same settings;
// one that cannot be made is raised the same way, after
// OnOpenClose(false), and the old pty then stays behind the link.

#include "platform/Pty.h"
#include "platform/Types.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

// Flow control as an application set it: CRTSCTS is Hardware, else IXON or
// IXOFF is XonXoff.
enum class TPortFlow : std::int32_t { None = 0, XonXoff = 1, Hardware = 2 };

class TVSPortAx : public QObject {
    Q_OBJECT
public:
    explicit TVSPortAx(QObject* owner = nullptr);
    // Removes the link of a port still held (the program's normal end).
    ~TVSPortAx() override;

    // Creates the pty and its link. WFalse when a port is already held, the
    // name is refused, or the path is taken by anything but a stale link of ours.
    WordBool CreatePort(const QString& name);
    // Closes the port and removes its link (either kind of port). WTrue when a port was held.
    WordBool DeletePort();
    // At the end of the session: the same as DeletePort.
    WordBool ReleasePort();
    // Serves an existing terminal device of that name (resolved like
    // CreatePort's), opened raw. WFalse when a port is already held, it is not
    // a terminal, cannot be opened, is a port another running copy of the
    // program created and still holds, or is a link such a copy left behind
    // when it ended without removing it (the pty it names may be another
    // program's terminal by now).
    WordBool AttachPort(const QString& name);
    // On: data in both directions is paced at the slave's current baud rate
    // and frame size, as a UART would move it.
    WordBool SetStrictBaudrate(WordBool on);
    // Line events on or off for the port held now and those created later.
    // WFalse when the pty of a created port refuses (packet mode, or
    // EXTPROC); it stays as it was, and so does the choice for later ports.
    // On, a CreatePort whose pty refuses fails.
    WordBool SetLineEvents(WordBool on);
    // Hands bytes to the application; returns the count taken (0 when
    // discarded because no application holds the port).
    qint64 WriteBytes(const char* data, qint64 size);
    // Everything the application wrote that nobody read yet; empties the control.
    QByteArray ReadBytes();
    // The first `most` bytes of it at most; the rest stays.
    QByteArray ReadBytes(qint64 most);
    // Reads at once what the pty still holds of the application's writes,
    // past ReadBound if need be (a pty holds a few KiB), announced as any
    // read is (OnRxChar, line events): once it returns, HeldCount() covers
    // every byte the application wrote before. A failed read is left to the
    // read notice, which reports it.
    void ReadWaiting();
    // B0 and HUPCL as the application left them; both false without a port.
    pty::ModemFlags ModemFlags() const;
    // The same with characters for bytes.
    std::int32_t WriteStr(const QString& data);
    QString ReadStr();

    WordBool PortInUse() const;   // an application holds the slave open
    WordBool PortExists() const;  // the control holds a port
    std::int32_t Baudrate() const;  // slave's output speed in bits per second
    // Read from the port's settings now; 0 and None when no port is held or
    // they cannot be read.
    std::int32_t StopBits() const;  // 1 or 2
    TPortFlow FlowControl() const;

    std::function<void(TObject* ASender, std::int32_t Count)> OnRxChar;
    std::function<void(TObject* ASender, WordBool Opened)> OnOpenClose;
    // Raised when the queue toward the application has emptied after the
    // pty did not take a write at once.
    std::function<void(TObject* ASender)> OnTxDrained;
    // Line events. OnLineSettings: read the new settings from Baudrate,
    // StopBits and FlowControl (Baudrate is 0 for B0 and for a speed given
    // through BOTHER, as pyserial sets one outside the usual list). OnPurge: Input, the application dropped the
    // bytes the port had written that it had not read (and the port drops
    // what it still queued for it); Output, it dropped the bytes it had
    // written that the port had not read yet (what the port already holds
    // for ReadBytes stays). A tcsetattr with TCSAFLUSH raises OnPurge first.
    std::function<void(TObject* ASender)> OnLineSettings;
    std::function<void(TObject* ASender, WordBool Input, WordBool Output)> OnPurge;

    // What the port holds from the application beyond what the link has
    // taken: small, as it is delay on the way to a slow device.
    static constexpr qint64 ReadBound = 64 << 10;

    // Bytes held for ReadBytes, and bytes queued toward the application.
    qint64 HeldCount() const;
    qint64 OutQueued() const;

    // $XDG_RUNTIME_DIR/tolvane, or a private directory of the user's when unset.
    static QString PortDirectory();
    // The full path a name stands for, or an empty string for a refused name.
    static QString PortPath(const QString& name);
    // The link (or attached device) of the port held now; empty when none.
    QString CurrentPath() const;
    // The pty slave behind the port held now (e.g. /dev/pts/3); empty when none.
    QString SlavePath() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
