// lines_stub LINK: serves the lines of a port another process made (a
// Tolvane not yet wired to its LineControl) from LineControl itself, in raw
// mode, each change placed at once. bench/bench.py runs it beside Tolvane
// so that the cost of tolvane-lines can be measured on Tolvane's real data
// path. Ends on SIGTERM or when stdin closes.

#include "port/LineControl.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

namespace {

class AtOnce : public LineBridge {
public:
    void Place(const LineModel::Action&, std::function<void()> done) override { done(); }
    void Show(const QStringList&) override {}
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString link = QString::fromLocal8Bit(argv[1]);
    AtOnce bridge;
    LineControl control(LineModel::Mode::Raw, 8, TParity::None, bridge);
    if (QString e = control.Start(link, QFileInfo(link).symLinkTarget()); !e.isEmpty()) {
        std::fprintf(stderr, "lines_stub: %s\n", qPrintable(e));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    QSocketNotifier in(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&in, &QSocketNotifier::activated, [] {
        char c;
        if (::read(STDIN_FILENO, &c, 1) <= 0)
            QCoreApplication::quit();
    });
    return app.exec();
}
