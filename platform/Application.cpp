/*
 * The constructor publishes the one application object in the global Application and keeps the
 * program alive when its last window closes. ErrorText turns exceptions into text, which
 * ShowException shows through MessageBox. Terminate sets a flag that Run checks before it enters
 * the loop.
 */
#include "platform/Application.h"

#include "platform/Types.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

TApplication* Application = nullptr;
TApplication::MessageBoxHookFn TApplication::MessageBoxHook;

TApplication::TApplication()
{
    Application = this;
    // The program lives in the tray; hiding the last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
}

TApplication::~TApplication()
{
    // Clears the global only while it still points here, so a later instance that replaced it
    // stays in place.
    if (Application == this)
        Application = nullptr;
}

int TApplication::MessageBox(const QString& text, const QString& caption, unsigned flags, QWidget* owner)
{
    if (MessageBoxHook)
        return MessageBoxHook(text, caption, flags);
    if (!owner)
        owner = QApplication::activeModalWidget();
    if (!owner)
        owner = MainForm;
    QMessageBox box(owner);
    if (owner)
        box.setWindowModality(Qt::WindowModal);
    box.setText(text);
    box.setWindowTitle(caption);
    box.setStandardButtons(QMessageBox::Ok);
    // Only the icon bits are compared: MB_OK | MB_ICONERROR is 0x10 and shows Critical, 0x30 shows
    // Warning, and anything else shows no icon.
    box.setIcon((flags & 0xF0) == MB_ICONWARNING ? QMessageBox::Warning
                : (flags & 0xF0) == MB_ICONERROR ? QMessageBox::Critical
                                                  : QMessageBox::NoIcon);
    box.exec();
    // The box has only an OK button, so the answer is always IDOK.
    return IDOK;
}

QString TApplication::ErrorText(const QString& message)
{
    // "Port busy" ends in 'y', which sorts above '.', and becomes "Port busy."; "Done." and
    // "Failed!" ('!' sorts below '.') stay as they are.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString TApplication::ErrorText(const std::exception& e)
{
    const auto* ours = dynamic_cast<const Exception*>(&e);
    return ErrorText(ours ? ours->Message : QString::fromUtf8(e.what()));
}

void TApplication::ShowException(const std::exception& e)
{
    const QString text = ErrorText(e);
    if (openErrors_.contains(text))
        return;
    openErrors_.append(text);
    // Boxes are nested loops: the last one opened closes first.
    struct Closed {
        QStringList& open;
        // Runs however MessageBox ends, exceptions included, so the text never stays listed after
        // its box has closed.
        ~Closed() { open.removeLast(); }
    } closed {openErrors_};
    MessageBox(text, Title, MB_OK | MB_ICONERROR);
}

void TApplication::Report(const std::exception& e)
{
    std::fprintf(stderr, "tolvane: %s\n", ErrorText(e).toLocal8Bit().constData());
}

void TApplication::ShowGuarded(const std::exception& e) noexcept
{
    try {
        ShowException(e);
    } catch (...) {
        // A failure while showing a failure: say it where a user can still see it.
        std::fprintf(stderr, "tolvane: %s\n", e.what());
    }
}

void TApplication::Terminate()
{
    terminated_ = true;
    QCoreApplication::exit(0);
}

void TApplication::ProcessMessages()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int TApplication::Run()
{
    // QCoreApplication::exit() does nothing while no loop runs, so a Terminate() made before Run()
    // is caught here.
    if (terminated_)
        return 0;
    QApplication::exec();
    return 0;
}
