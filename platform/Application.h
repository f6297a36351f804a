#pragma once
// The application object: title, message boxes, the handler guard, terminate
// and the handling of waiting events. One instance, made by the entry point
// (or a test) after QApplication exists.
//
// Every handler that the Qt event loop calls runs through Guard(): an
// exception that escapes it is shown in an error box and never crosses the
// loop. Handlers that run inside another call (an event raised synchronously
// by an operation) are not guarded on their own: their exception travels up
// to the caller, as with any function call.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <exception>
#include <stdexcept>
#include <functional>
#include <utility>

inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr int IDOK = 1;

class TApplication {
public:
    TApplication();
    ~TApplication();

    QString Title;
    // The program's main window, once it exists.
    QPointer<QWidget> MainForm;

    // Shows a modal box with an OK button (runs a nested event loop). The
    // box blocks the open modal window or else the main window, with the
    // windows beneath them, and nothing else: the tray icon stays live.
    // Without either it blocks the whole program. A window given as
    // `owner` is blocked instead, and the box is shown over it.
    // Goes through MessageBoxHook when one is set, so that tests can see
    // and answer every box without a screen.
    int MessageBox(const QString& text, const QString& caption, unsigned flags, QWidget* owner = nullptr);
    using MessageBoxHookFn = std::function<int(const QString& text, const QString& caption, unsigned flags)>;
    static MessageBoxHookFn MessageBoxHook;

    // The error display rule: "." appended when the text's last character
    // sorts above "."; caption = Title; error icon. While a box with the
    // same text is still open (its nested loop runs this call), nothing
    // more is shown: an error that recurs at every event stacks no boxes.
    void ShowException(const std::exception& e);
    static QString ErrorText(const QString& message);
    // The shown text of an exception: its message, by the rule above.
    static QString ErrorText(const std::exception& e);

    // The same text on stderr, "tolvane: <text>", where no box may be shown.
    static void Report(const std::exception& e);

    // Runs f; any exception it throws is shown with ShowException.
    // Returns false when f ended by an exception.
    template <class F>
    bool Guard(F&& f) noexcept
    {
        try {
            std::forward<F>(f)();
            return true;
        } catch (const std::exception& e) {
            ShowGuarded(e);
        } catch (...) {
            ShowGuarded(std::runtime_error("Unknown error"));
        }
        return false;
    }

    // Ask the loop (and any nested loop) to end once the running handler
    // returns. Before the loop runs, Run() then returns at once.
    void Terminate();
    bool Terminated() const { return terminated_; }
    // Tests run many programs' worth of handlers in one process.
    void ResetTerminated() { terminated_ = false; }

    // Handle every event already waiting, without waiting for new ones.
    void ProcessMessages();

    // Runs the event loop until Terminate(); returns the exit code (0).
    int Run();

private:
    void ShowGuarded(const std::exception& e) noexcept;
    bool terminated_ = false;
    QStringList openErrors_;  // texts of the error boxes open now
};

extern TApplication* Application;
