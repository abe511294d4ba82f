/*
 * Decodes a PNG to ARGB32 through one of two builds of the same function, chosen by VELMOR_LIBPNG;
 * either way failure yields a null image.
 */
#include "platform/widgets/IconImage.h"

#ifdef VELMOR_LIBPNG
#include <QFile>
#include <QSysInfo>

#include <png.h>
#endif

namespace velmor {

#ifdef VELMOR_LIBPNG

QImage ReadPngImage(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // libpng reads from this buffer in place, so it must outlive png_image_finish_read.
    const QByteArray data = file.readAll();
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.constData(), size_t(data.size())))
        return {};
    // QImage's ARGB32 keeps each pixel as one 32-bit word, 0xAARRGGBB, in the machine's order.
    image.format =
        QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
    QImage decoded(int(image.width), int(image.height), QImage::Format_ARGB32);
    if (decoded.isNull() || !png_image_finish_read(&image, nullptr, decoded.bits(),
                                                   png_int_32(decoded.bytesPerLine()), nullptr)) {
        // If the pixel allocation failed, png_image_finish_read never ran, and the reader state
        // from the begin call is still held.
        png_image_free(&image);
        return {};
    }
    return decoded;
}

#else

QImage ReadPngImage(const QString& path) {
    QImage image(path, "PNG");
    // A palette or greyscale PNG loads in another format.
    return image.isNull() ? image : image.convertToFormat(QImage::Format_ARGB32);
}

#endif

} // namespace velmor
