#pragma once
// Helpers shared by the tests: event-loop waiting, recorded message boxes,
// scratch directories and loopback peers.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <ostream>
#include <vector>

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

class TVSPortAx;

namespace test {

struct RecordedBox {
    QString text, caption;
    unsigned flags;
};
// Every box the program asked for since the last ClearBoxes().
std::vector<RecordedBox>& MessageBoxes();
void ClearBoxes();

// Handles the events waiting, or waits a few ms for one.
void Step();
// Runs the event loop until pred() holds or ms pass; returns pred(). A
// costly pred() (one that starts a process) is asked every everyMs at most.
bool WaitUntil(const std::function<bool()>& pred, int ms = 5000, int everyMs = 0);
// Runs the event loop for ms.
void Pump(int ms);

// What an X11 session manager's save request looks like to the program:
// QGuiApplication::commitDataRequest (its manager argument is not made).
void EmitCommitDataRequest();

// Forgets that a handler asked the program to end, so the next test's
// loops run again.
void ResetTerminated();

// Everything the application wrote to the port, read with ReadBytes until n
// bytes came or ms passed (running the loop meanwhile).
QByteArray CollectFrom(TVSPortAx& port, qsizetype n, int ms);

// All 256 byte values, repeated `repeat` times.
QByteArray AllBytes(int repeat = 1);
// Deterministic pseudo-random bytes.
QByteArray RandomBytes(qsizetype size, unsigned seed = 1);

// Drops effective root for its lifetime so that file permissions apply
// (tests run as root in CI). A no-op when not root.
class AsUnprivileged {
public:
    AsUnprivileged();
    ~AsUnprivileged();
    AsUnprivileged(const AsUnprivileged&) = delete;
    AsUnprivileged& operator=(const AsUnprivileged&) = delete;

private:
    bool dropped_ = false;
};
// The uid AsUnprivileged switches to.
inline constexpr unsigned UnprivilegedUid = 65534;

// Runs nft with `args` (and `input` on its standard input): true when it
// did as told. For tests that make a loopback peer silent or dead.
bool Nft(const QStringList& args, const QString& input = QString());

// An nft table of its own with an input filter chain of `rules` while it lives.
class NftTable {
public:
    NftTable(const QString& name, const QString& rules);
    ~NftTable();
    NftTable(const NftTable&) = delete;
    NftTable& operator=(const NftTable&) = delete;
    bool Ok() const { return ok_; }

private:
    QString name_;
    bool ok_ = false;
};

}  // namespace test
