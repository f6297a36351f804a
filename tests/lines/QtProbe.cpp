// lines_qt_probe PATH: what a Qt program sees of a port's modem lines.
// Opens PATH with QSerialPort, clears DTR, sets RTS, reads the pinout
// signals, sets and clears a break and writes one byte, printing one line
// for each step: "step ok|fail [value] [error text]". Exits 0 once every
// step succeeded.

#include <QCoreApplication>
#include <QSerialPort>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QSerialPort port(QString::fromLocal8Bit(argv[1]));
    port.setBaudRate(9600);
    bool all = true;
    auto report = [&](const char* step, bool ok, const QString& value = {}) {
        all = all && ok;
        std::printf("%s %s %s %s\n", step, ok ? "ok" : "fail", qPrintable(value),
                    ok ? "" : qPrintable(port.errorString()));
        std::fflush(stdout);
        port.clearError();
    };
    if (!port.open(QIODevice::ReadWrite)) {
        report("open", false);
        return 1;
    }
    report("open", true);
    report("dtr-off", port.setDataTerminalReady(false));
    report("rts-on", port.setRequestToSend(true));
    const QSerialPort::PinoutSignals pins = port.pinoutSignals();
    report("pinout", port.error() == QSerialPort::NoError, QString::number(int(pins), 16));
    report("dtr-read", port.isDataTerminalReady() == false);
    report("break-on", port.setBreakEnabled(true));
    report("break-off", port.setBreakEnabled(false));
    report("write", port.write("Q", 1) == 1 && port.waitForBytesWritten(2000));
    port.close();
    return all ? 0 : 1;
}
