// The programs' icon images, read from their resources. Qt reads an image by first asking each
// image plugin installed on the machine whether it reads the format, and to ask it, it loads it:
// on a desktop with many plugins (KDE's image formats bring AVIF, HEIF, JPEG XL and their
// libraries) that is tens of megabytes mapped and milliseconds spent for a 16-pixel PNG. Where
// Qt draws its PNGs through the system's libpng (Linux), the icons are decoded with it directly,
// and no plugin is loaded; elsewhere (Windows, whose package carries no image plugins) Qt reads
// them.
#pragma once

#include <QImage>
#include <QString>

namespace velmor {

// The PNG at `path` (a file or a resource), as 32-bit ARGB; a null image when it is missing or
// not a PNG that can be read.
QImage ReadPngImage(const QString& path);

} // namespace velmor
