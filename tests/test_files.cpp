// File names as the system has them: every byte string comes back from a
// decode and an encode unchanged, and valid UTF-8 decodes as Qt decodes it.
#include "platform/Files.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(FileNames, EveryByteSurvivesDecodeAndEncode)
{
    const struct {
        const char* name;
        QByteArray bytes;
        QString decoded;
    } cases[] = {
        {"ASCII", "/opt/tolvane/settings.ini", QStringLiteral("/opt/tolvane/settings.ini")},
        {"two, three and four bytes", "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80",
         QString::fromUtf8("/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80")},
        {"Latin-1", "/caf\xe9", QStringLiteral("/caf") + QChar(0xDCE9)},
        {"a cut sequence", "\xe2\x82", QString(QChar(0xDCE2)) + QChar(0xDC82)},
        {"an overlong form", "\xc0\xaf", QString(QChar(0xDCC0)) + QChar(0xDCAF)},
        {"an encoded surrogate", "\xed\xa0\x80", QString(QChar(0xDCED)) + QChar(0xDCA0) + QChar(0xDC80)},
        {"above U+10FFFF", "\xf4\x90\x80\x80",
         QString(QChar(0xDCF4)) + QChar(0xDC90) + QChar(0xDC80) + QChar(0xDC80)},
        {"a lone continuation before valid text", "\x80\xc3\xa9", QString(QChar(0xDC80)) + QChar(0xE9)},
        {"every high byte alone", QByteArray("\xff\xfe\xf5\xc1"), QString(QChar(0xDCFF)) + QChar(0xDCFE) + QChar(0xDCF5) + QChar(0xDCC1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeFileName(c.bytes), c.decoded);
        EXPECT_EQ(EncodeFileName(c.decoded), c.bytes);
    }
    QByteArray all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(EncodeFileName(DecodeFileName(all)), all);
    // A lone surrogate that no decode made has no bytes of its own.
    EXPECT_EQ(EncodeFileName(QString(QChar(0xD800)) + QLatin1Char('x')), "\xef\xbf\xbdx");
}

}  // namespace
