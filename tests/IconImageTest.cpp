// The programs' icons as they decode them: pixel for pixel what Qt's own reader makes of every
// shipped PNG, from a file and from the program's resources, and no image at all from a file
// that is missing, empty, cut short or no PNG.
#include "platform/widgets/IconImage.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;

namespace {

// The source root is compiled in as an absolute prefix, so the PNGs are found whatever directory
// the test binary is started from. The macro has to be a string literal, because QStringLiteral
// takes nothing else.
const QString Source = QStringLiteral(VELMOR_SOURCE_DIR);

} // namespace

TEST(IconImage, EveryShippedSizeDecodesAsQtReadsIt) {
    for (const char* program : {"velmor-tester", "velmor-emulator"}) {
        for (int size : {16, 32, 48, 64, 128, 256}) {
            // QString::arg fills every place of the lowest marker left, so the size goes into both
            // %1 and the program's name into %2: 16 gives 16x16/apps/velmor-tester.png.
            const QString path = Source + QStringLiteral("/share/icons/hicolor/%1x%1/apps/%2.png")
                                              .arg(size)
                                              .arg(QLatin1String(program));
            SCOPED_TRACE(path.toStdString());
            const QImage ours = ReadPngImage(path);
            ASSERT_FALSE(ours.isNull());
            EXPECT_EQ(ours.format(), QImage::Format_ARGB32);
            EXPECT_EQ(ours.size(), QSize(size, size));
            // QImage's == also compares the pixel format, so Qt's image is brought to ARGB32
            // first; otherwise equal pixels held in another format would fail.
            EXPECT_EQ(ours, QImage(path).convertToFormat(QImage::Format_ARGB32));
        }
    }
}

TEST(IconImage, FromTheProgramsResources) {
    for (int size : {16, 32, 48, 64, 128}) {
        const QString resource = QStringLiteral(":/velmor/icon/%1.png").arg(size);
        const QImage ours = ReadPngImage(resource);
        ASSERT_FALSE(ours.isNull()) << resource.toStdString();
        EXPECT_EQ(ours, QImage(resource).convertToFormat(QImage::Format_ARGB32));
    }
}

TEST(IconImage, NoImageFromWhatIsNoWholePng) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile shipped(Source + QStringLiteral("/share/icons/hicolor/32x32/apps/velmor-tester.png"));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    const QByteArray png = shipped.readAll();
    // The cuts follow PNG's layout: 8 bytes are the signature alone, and 33 add the whole IHDR
    // chunk (4 length, 4 type, 13 data, 4 checksum), so the size is known but there are no pixels.
    const std::pair<const char*, QByteArray> cases[] = {
        {"empty.png", QByteArray()},         {"text.png", QByteArrayLiteral("not an image\n")},
        {"signature-only.png", png.left(8)}, {"cut-short.png", png.left(png.size() / 2)},
        {"header-only.png", png.left(33)},
    };
    for (const auto& [name, bytes] : cases) {
        const QString path = folder.filePath(QLatin1String(name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // Closing writes out what QFile still buffers, so the reader meets the bytes of the case
        // and not an empty file.
        file.close();
        EXPECT_TRUE(ReadPngImage(path).isNull()) << name;
    }
    EXPECT_TRUE(ReadPngImage(folder.filePath(QStringLiteral("missing.png"))).isNull());
}
