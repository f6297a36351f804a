#pragma once
// Basic value types and the exception family every part of the program uses.
// Failures are exceptions carrying a user-facing text; the handler guard of
// the application object shows them (see Application.h).

#include <QObject>
#include <QString>
#include <cstdint>
#include <exception>

// COM-style 16-bit Boolean as the port control speaks it: true is -1.
using WordBool = std::int16_t;
inline constexpr WordBool WTrue = -1;
inline constexpr WordBool WFalse = 0;
inline constexpr WordBool ToWordBool(bool b) { return b ? WTrue : WFalse; }
inline constexpr bool FromWordBool(WordBool b) { return b != 0; }

// Handlers receive a sender they never look at.
using TObject = QObject;

class Exception : public std::exception {
public:
    explicit Exception(QString message) : Message(std::move(message)), utf8_(Message.toUtf8()) {}
    const char* what() const noexcept override { return utf8_.constData(); }
    QString Message;

private:
    QByteArray utf8_;
};

// A text that does not read as an integer.
class EConvertError : public Exception { using Exception::Exception; };
// settings.ini could not be written.
class EIniFileException : public Exception { using Exception::Exception; };
// The autostart entry could not be read or written.
class ERegistryException : public Exception { using Exception::Exception; };
// The TCP client link refused an operation.
class ESocketError : public Exception { using Exception::Exception; };
// The virtual port control failed an operation.
class EOleError : public Exception { using Exception::Exception; };
