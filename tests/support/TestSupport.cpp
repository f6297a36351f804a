#include "support/TestSupport.h"

#include "platform/Application.h"
#include "port/VSPortLib_TLB.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QProcess>
#include <QTimer>
#include <QElapsedTimer>
#include <QThread>
#include <random>
#include <unistd.h>

namespace test {

std::vector<RecordedBox>& MessageBoxes()
{
    static std::vector<RecordedBox> boxes;
    return boxes;
}

void ClearBoxes() { MessageBoxes().clear(); }

void Step()
{
    // A ticking timer bounds the wait for more events, so this neither
    // blocks for long nor spins. The application ends it.
    static QTimer* tick = [] {
        auto* t = new QTimer(QCoreApplication::instance());
        t->start(5);
        return t;
    }();
    (void)tick;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool WaitUntil(const std::function<bool()>& pred, int ms, int everyMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return pred();
        if (everyMs > 0)
            Pump(everyMs);
        else
            Step();
    }
    return true;
}

void Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        Step();
}

void EmitCommitDataRequest()
{
    // The manager object cannot be made outside Qt; the program's slot never
    // looks at it.
    const QMetaMethod m = QMetaMethod::fromSignal(&QGuiApplication::commitDataRequest);
    void* args[] = {nullptr, nullptr};
    QMetaObject::activate(qApp, &QGuiApplication::staticMetaObject,
                          m.methodIndex() - QGuiApplication::staticMetaObject.methodOffset(), args);
}

void ResetTerminated()
{
    Application->ResetTerminated();
    // Qt keeps refusing to run nested loops after an exit until the main
    // loop has run once more.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

QByteArray CollectFrom(TVSPortAx& port, qsizetype n, int ms)
{
    QByteArray got;
    WaitUntil([&] {
        got += port.ReadBytes();
        return got.size() >= n;
    }, ms);
    return got;
}

QByteArray AllBytes(int repeat)
{
    QByteArray out;
    for (int r = 0; r < repeat; ++r)
        for (int b = 0; b < 256; ++b)
            out.append(static_cast<char>(b));
    return out;
}

QByteArray RandomBytes(qsizetype size, unsigned seed)
{
    std::mt19937 gen(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = static_cast<char>(gen() & 0xff);
    return out;
}

AsUnprivileged::AsUnprivileged()
{
    if (geteuid() == 0) {
        // Group first: once the uid is dropped the gid can no longer change.
        if (setegid(UnprivilegedUid) == 0 && seteuid(UnprivilegedUid) == 0)
            dropped_ = true;
    }
}

AsUnprivileged::~AsUnprivileged()
{
    if (dropped_) {
        if (seteuid(0) != 0 || setegid(0) != 0)
            std::abort();
    }
}

bool Nft(const QStringList& args, const QString& input)
{
    QProcess nft;
    nft.start(QStringLiteral("nft"), args);
    nft.write(input.toUtf8());
    nft.closeWriteChannel();
    return nft.waitForFinished(10000) && nft.exitStatus() == QProcess::NormalExit && nft.exitCode() == 0;
}

NftTable::NftTable(const QString& name, const QString& rules) : name_(name)
{
    ok_ = Nft({QStringLiteral("-f"), QStringLiteral("-")},
              QStringLiteral("table inet %1 { chain in { type filter hook input priority 0; %2 }; }\n").arg(name, rules));
}

NftTable::~NftTable() { Nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), name_}); }

}  // namespace test
