// lines_harness: stands in for Tolvane in the tests of tolvane-lines. It
// makes a real port (a pty behind a link in $XDG_RUNTIME_DIR/tolvane, with
// the owner record, open/close counting and line events the program uses),
// serves its lines with the program's LineControl, and plays the device's
// side itself: it records, in order and timed, every block of data the
// application wrote and every RFC 2217 command and monitor row the lines
// called for, as the bridge would place them in the stream.
//
//   lines_harness --port NAME --record FILE [--mode raw|rfc2217]
//                 [--data-bits N] [--parity N|O|E|M|S]
//
// The record is one JSON object a line, flushed as it goes:
//   {"t": ms, "kind": "data", "hex": "..."}       bytes from the application
//   {"t": ms, "kind": "cmd", "text": "SET-CONTROL 9 (DTR off)"}
//   {"t": ms, "kind": "event", "text": "DTR off"}   a monitor row (Place)
//   {"t": ms, "kind": "show", "text": "CTS on"}     a monitor row (Show)
//   {"t": ms, "kind": "ready", "text": LINK}        the port exists
// Lines on stdin play the server: "modem 0xNN" (NOTIFY-MODEMSTATE),
// "linestate 0xNN", "agree" (a new agreement), "quit"; "stats" records
// {"kind": "stats", "text": "{\"waiters\": N, \"clients\": N}"}.

#include "bridge/ComPortProtocol.h"
#include "bridge/ComPortText.h"
#include "platform/Fd.h"
#include "platform/Notifiers.h"
#include "platform/Pty.h"
#include "port/LineControl.h"
#include "port/LineWatch.h"
#include "port/PortLink.h"
#include "port/SlaveWatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <termios.h>
#include <unistd.h>

namespace {

class Harness : public LineBridge {
public:
    Harness(LineModel::Mode mode, int dataBits, TParity parity, QFile& record)
        : mode_(mode), record_(record), control_(mode, dataBits, parity, *this)
    {
        clock_.start();
    }

    QString Create(const QString& name)
    {
        const QString path = PortLink::PathFor(name);
        if (path.isEmpty() || !link_.Claim(path))
            return QStringLiteral("cannot claim %1").arg(name);
        if (QString e = pty::Open(pty_); !e.isEmpty())
            return e;
        if (QString e = lines_.Start(pty_.master.Get()); !e.isEmpty())
            return e;
        if (QString e = watch_.Follow(pty_.slave); !e.isEmpty())
            return e;
        if (!link_.PointAt(pty_.slave))
            return QStringLiteral("cannot make the link");
        if (QString e = control_.Start(path, pty_.slave); !e.isEmpty())
            return e;
        notices_.Watch(pty_.master.Get(), &context_, [this] { OnReadable(); }, [] {});
        notices_.Enable(true, false);
        if (mode_ == LineModel::Mode::Rfc2217)
            Agree();
        Write("ready", path);
        return {};
    }

    void Command(const QByteArray& line)
    {
        const QList<QByteArray> w = line.trimmed().split(' ');
        bool ok = false;
        const std::uint8_t v = w.size() > 1 ? std::uint8_t(w[1].toUInt(&ok, 0)) : 0;
        if (w[0] == "modem" && ok)
            control_.ModemState(v);
        else if (w[0] == "linestate" && ok)
            control_.LineState(v);
        else if (w[0] == "agree")
            Agree();
        else if (w[0] == "stats")
            Write("stats", QStringLiteral("{\"waiters\": %1, \"clients\": %2}")
                               .arg(control_.Model().Waiters())
                               .arg(control_.Service().Clients()));
        else if (w[0] == "quit")
            QCoreApplication::quit();
    }

    // ---- LineBridge ----

    void Place(const LineModel::Action& action, std::function<void()> done) override
    {
        // The application's earlier bytes are in the pty: everything there
        // now goes before the action.
        Drain();
        queue_.push_back({action, std::move(done)});
        Pump();
    }

    void Show(const QStringList& rows) override
    {
        for (const QString& r : rows)
            Write("show", r);
    }

private:
    struct Pending {
        LineModel::Action action;
        std::function<void()> done;
    };

    void Agree()
    {
        TLineSettings s;
        control_.FillSettings(s);
        TComPortProtocol proto;
        QByteArray out;
        proto.SendSettings(s, out);
        out += control_.Agreed();
        Commands(out);
    }

    void Write(const char* kind, const QString& text, const QByteArray& bytes = {})
    {
        QJsonObject o;
        o[QStringLiteral("t")] = double(clock_.nsecsElapsed()) / 1e6;
        o[QStringLiteral("kind")] = QLatin1String(kind);
        if (!text.isNull())
            o[QStringLiteral("text")] = text;
        if (!bytes.isEmpty())
            o[QStringLiteral("hex")] = QString::fromLatin1(bytes.toHex());
        record_.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
        record_.flush();
    }

    void Commands(const QByteArray& bytes)
    {
        if (bytes.isEmpty())
            return;
        for (const QString& c : TComPortText::Words(bytes))
            Write("cmd", c);
    }

    // Bytes from the application reach the device unless a break holds the line.
    void Data(const QByteArray& bytes)
    {
        if (holding_)
            held_ += bytes;
        else
            Write("data", QString(), bytes);
    }

    void Drain()
    {
        while (ReadOnce()) {
        }
    }

    // One read of the master; false once it is empty.
    bool ReadOnce()
    {
        char first = 0;
        char buf[4096];
        const fd::IoResult r = fd::ReadAfter(pty_.master.Get(), &first, buf, sizeof buf);
        if (r.kind != fd::IoResult::Done || r.count == 0)
            return false;
        if (lines_.Status(first))
            LineEvents();
        else if (r.count > 1)
            Data(QByteArray(buf, r.count - 1));
        return true;
    }

    void OnReadable()
    {
        Drain();
        // A hang-up shows as readable with nothing to read: the watch tells the close.
        if (pty::HungUp(pty_.master.Get()))
            notices_.Enable(false, false);
    }

    void LineEvents()
    {
        const LineWatch::Events e = lines_.Take(pty_.master.Get());
        if (!e.settings)
            return;
        termios t {};
        if (::tcgetattr(pty_.master.Get(), &t) == 0)
            control_.SpeedChanged(cfgetospeed(&t) == B0, t.c_cflag & CRTSCTS);
    }

    // Places what waits, in order, as far as no break holds the line.
    void Pump()
    {
        while (!holding_ && !queue_.empty()) {
            Pending p = std::move(queue_.front());
            queue_.pop_front();
            for (const QString& e : p.action.events)
                Write("event", e);
            if (mode_ == LineModel::Mode::Rfc2217)
                Commands(p.action.commands);
            if (p.action.holdMs <= 0) {
                Commands(p.action.after);
                p.done();
                continue;
            }
            holding_ = true;
            QTimer::singleShot(p.action.holdMs, Qt::PreciseTimer, &context_, [this, p] {
                Commands(p.action.after);
                holding_ = false;
                const QByteArray later = std::exchange(held_, {});
                if (!later.isEmpty())
                    Write("data", QString(), later);
                p.done();
                Pump();
            });
        }
    }

    void OnWatch(const SlaveWatch::Change& c)
    {
        for (bool opened : c.steps) {
            if (opened) {
                notices_.Enable(true, false);
                control_.PortOpened();
                continue;
            }
            Drain();
            termios t {};
            const bool hupcl = ::tcgetattr(pty_.master.Get(), &t) == 0 && (t.c_cflag & HUPCL);
            control_.PortClosed(hupcl);
        }
    }

    LineModel::Mode mode_;
    QFile& record_;
    QObject context_;
    QElapsedTimer clock_;
    PortLink link_;
    pty::Pty pty_;
    LineWatch lines_;
    SlaveWatch watch_ {&context_, [this](const SlaveWatch::Change& c) { OnWatch(c); }};
    fd::Notifiers notices_;
    LineControl control_;
    std::deque<Pending> queue_;
    bool holding_ = false;
    QByteArray held_;
};

TParity ParityOf(const QString& p)
{
    static const QString letters = QStringLiteral("NOEMS");
    const int i = letters.indexOf(p.toUpper());
    return i < 0 ? TParity::None : TParity(i + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString name, recordPath;
    LineModel::Mode mode = LineModel::Mode::Raw;
    int dataBits = 8;
    TParity parity = TParity::None;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& k = args[i];
        const QString& v = args[i + 1];
        if (k == QLatin1String("--port"))
            name = v;
        else if (k == QLatin1String("--record"))
            recordPath = v;
        else if (k == QLatin1String("--mode"))
            mode = v == QLatin1String("rfc2217") ? LineModel::Mode::Rfc2217 : LineModel::Mode::Raw;
        else if (k == QLatin1String("--data-bits"))
            dataBits = v.toInt();
        else if (k == QLatin1String("--parity"))
            parity = ParityOf(v);
    }
    QFile record(recordPath);
    if (name.isEmpty() || !record.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "usage: lines_harness --port NAME --record FILE [--mode raw|rfc2217]\n");
        return 2;
    }
    Harness h(mode, dataBits, parity, record);
    if (QString e = h.Create(name); !e.isEmpty()) {
        std::fprintf(stderr, "lines_harness: %s\n", qPrintable(e));
        return 1;
    }
    QSocketNotifier in(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray line;
    QObject::connect(&in, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        line.append(buf, n);
        for (qsizetype nl; (nl = line.indexOf('\n')) >= 0; line.remove(0, nl + 1))
            h.Command(line.left(nl));
    });
    return app.exec();
}
