#include "platform/device_context.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace astreval {

namespace {

// The palette index table of the grey rows: levels 0..63 are their own entry, 64..96 show
// as 63. Nothing above 96 is ever meant to arrive; such a level shows as 63 as well rather
// than reading past the table.
constexpr int kLastGreyIndex = 63;

QColor toQColor(std::uint32_t color) {
  return QColor::fromRgb(static_cast<QRgb>(color));
}

}  // namespace

DeviceContext::DeviceContext(QImage& surface, std::function<void()> onRelease)
    : surface_(&surface), onRelease_(std::move(onRelease)) {
  // Text is drawn in hard pixels, as on a palette display: every glyph pixel is the text
  // colour, never a blend with what lies under it.
  font_.setStyleStrategy(QFont::NoAntialias);
}

DeviceContext::~DeviceContext() {
  if (onRelease_) onRelease_();
}

DeviceContext::DeviceContext(DeviceContext&& other) noexcept
    : surface_(other.surface_),
      onRelease_(std::exchange(other.onRelease_, {})),
      pen_(other.pen_),
      hasPen_(other.hasPen_),
      brush_(other.brush_),
      hasBrush_(other.hasBrush_),
      font_(other.font_),
      rop_(other.rop_),
      textColor_(other.textColor_),
      bkColor_(other.bkColor_),
      bkMode_(other.bkMode_),
      x_(other.x_),
      y_(other.y_) {}

void DeviceContext::SelectPen(const Pen* pen) {
  hasPen_ = pen != nullptr;
  if (pen) pen_ = *pen;
}

void DeviceContext::SelectBrush(const Brush* brush) {
  hasBrush_ = brush != nullptr;
  if (brush) brush_ = *brush;
}

void DeviceContext::SelectFont(const QFont* font) {
  font_ = font ? *font : QFont();
  font_.setStyleStrategy(QFont::NoAntialias);
}

void DeviceContext::SetROP2(Rop2 mode) {
  rop_ = mode;
}
void DeviceContext::SetTextColor(std::uint32_t color) {
  textColor_ = color;
}
void DeviceContext::SetBkColor(std::uint32_t color) {
  bkColor_ = color;
}
void DeviceContext::SetBkMode(BkMode mode) {
  bkMode_ = mode;
}

// ---------------------------------------------------------------------------------------
// Pixels, spans and lines

namespace {

// Writes one pixel with the mix mode; anything off the surface is dropped.
inline void plot(QImage& image, int x, int y, std::uint32_t color, Rop2 rop) {
  if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return;
  auto* line = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
  if (rop == Rop2::XorPen) {
    line[x] = 0xff000000u | ((line[x] ^ color) & 0x00ffffffu);
  } else {
    line[x] = color;
  }
}

// Fills columns left..right-1 of rows top..bottom-1, clipped to the surface.
void fillSpan(QImage& image, int left, int top, int right, int bottom, std::uint32_t color,
              Rop2 rop) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, image.width());
  bottom = std::min(bottom, image.height());
  for (int y = top; y < bottom; ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
    for (int x = left; x < right; ++x) {
      line[x] = rop == Rop2::XorPen ? 0xff000000u | ((line[x] ^ color) & 0x00ffffffu) : color;
    }
  }
}

}  // namespace

void DeviceContext::MoveTo(int x, int y) {
  x_ = x;
  y_ = y;
}

// Bresenham from the current position, the end point left out (so that joined segments
// touch without overlapping, which keeps XOR drawing reversible).
// A pen of width 2 doubles every pixel across the line: an x-major line (horizontal
// included) at row y covers rows y - 1 and y, a y-major line (vertical included) at column
// x covers columns x - 1 and x. The pen's extra pixel thus lies above or left of the
// one-pixel line; the length is the same as with a one-pixel pen.
void DeviceContext::LineTo(int x, int y) {
  const int x0 = x_;
  const int y0 = y_;
  x_ = x;
  y_ = y;
  if (!hasPen_) return;

  const int dx = std::abs(x - x0);
  const int dy = std::abs(y - y0);
  const int sx = x > x0 ? 1 : -1;
  const int sy = y > y0 ? 1 : -1;
  const bool xMajor = dx >= dy;
  const int width = std::max(pen_.width, 1);
  QImage& image = *surface_;

  auto put = [&](int px, int py) {
    for (int k = 0; k < width; ++k) {
      if (xMajor) {
        plot(image, px, py - k, pen_.color, rop_);
      } else {
        plot(image, px - k, py, pen_.color, rop_);
      }
    }
  };

  // Symmetric Bresenham with the error term in integers; steps = the major length, so the
  // pixel at (x, y) is the one not drawn.
  int px = x0;
  int py = y0;
  if (xMajor) {
    int error = 2 * dy - dx;
    for (int i = 0; i < dx; ++i) {
      put(px, py);
      if (error > 0) {
        py += sy;
        error -= 2 * dx;
      }
      error += 2 * dy;
      px += sx;
    }
  } else {
    int error = 2 * dx - dy;
    for (int i = 0; i < dy; ++i) {
      put(px, py);
      if (error > 0) {
        px += sx;
        error -= 2 * dy;
      }
      error += 2 * dx;
      py += sy;
    }
  }
}

// The outline covers columns left..right-1 and rows top..bottom-1, each pixel once. A pen
// of width 2 lays a second ring just inside the first, so the outline never leaves the
// box. The brush fills what lies inside the outline. Without a pen, as on the system this
// mimics, the filled box is one pixel narrower and one pixel lower: columns left..right-2,
// rows top..bottom-2.
void DeviceContext::Rectangle(int left, int top, int right, int bottom) {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  QImage& image = *surface_;
  if (!hasPen_) {
    if (hasBrush_) fillSpan(image, left, top, right - 1, bottom - 1, brush_.color, rop_);
    return;
  }
  const int ring = std::max(pen_.width, 1);
  int l = left;
  int t = top;
  int r = right;
  int b = bottom;
  for (int k = 0; k < ring && l < r && t < b; ++k) {
    // Top and bottom rows whole, then the sides between them.
    fillSpan(image, l, t, r, t + 1, pen_.color, rop_);
    if (b - 1 > t) fillSpan(image, l, b - 1, r, b, pen_.color, rop_);
    if (b - 1 > t + 1) {
      fillSpan(image, l, t + 1, l + 1, b - 1, pen_.color, rop_);
      if (r - 1 > l) fillSpan(image, r - 1, t + 1, r, b - 1, pen_.color, rop_);
    }
    ++l;
    ++t;
    --r;
    --b;
  }
  if (hasBrush_ && l < r && t < b) fillSpan(image, l, t, r, b, brush_.color, rop_);
}

// The ellipse inscribed in the box, taken at pixel centres: a pixel belongs to it when its
// centre lies inside the ellipse whose axes span the box. The outline is the ring of
// member pixels with a four-neighbour outside (width pixels deep for a wider pen); the
// brush fills the rest. Without a pen the box shrinks as for Rectangle.
void DeviceContext::Ellipse(int left, int top, int right, int bottom) {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  if (!hasPen_) {
    --right;
    --bottom;
  }
  const int w = right - left;
  const int h = bottom - top;
  if (w <= 0 || h <= 0) return;
  const double cx = (left + right) / 2.0;
  const double cy = (top + bottom) / 2.0;
  const double rx = w / 2.0;
  const double ry = h / 2.0;
  auto inside = [&](int x, int y) {
    if (x < left || x >= right || y < top || y >= bottom) return false;
    const double u = (x + 0.5 - cx) / rx;
    const double v = (y + 0.5 - cy) / ry;
    return u * u + v * v <= 1.0;
  };
  const int ring = hasPen_ ? std::max(pen_.width, 1) : 0;
  QImage& image = *surface_;
  for (int y = top; y < bottom; ++y) {
    if (y < 0 || y >= image.height()) continue;
    for (int x = left; x < right; ++x) {
      if (x < 0 || x >= image.width() || !inside(x, y)) continue;
      bool edge = false;
      for (int k = 1; k <= ring && !edge; ++k) {
        edge = !inside(x - k, y) || !inside(x + k, y) || !inside(x, y - k) || !inside(x, y + k);
      }
      if (edge) {
        plot(image, x, y, pen_.color, rop_);
      } else if (hasBrush_) {
        plot(image, x, y, brush_.color, rop_);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Blits

namespace {

// A rectangle given by a corner and signed extents, as the block transfers take it: a
// negative extent reaches back from the corner.
void normalise(int& x, int& y, int& width, int& height) {
  if (width < 0) {
    x += width;
    width = -width;
  }
  if (height < 0) {
    y += height;
    height = -height;
  }
}

}  // namespace

void DeviceContext::PatBlt(int x, int y, int width, int height) {
  normalise(x, y, width, height);
  fillSpan(*surface_, x, y, x + width, y + height, kBlack, Rop2::CopyPen);
}

// Pixels whose source lies off the source image leave the destination as it was.
void DeviceContext::BitBlt(int x, int y, int width, int height, const QImage& source, int sourceX,
                           int sourceY) {
  if (width <= 0 || height <= 0) return;
  // Clip against the source, then the destination, moving both corners together.
  int dx = x, dy = y, sx = sourceX, sy = sourceY, w = width, h = height;
  auto clipLow = [](int& d, int& s, int& extent, int limit) {
    const int low = std::max(limit - d, limit - s);  // how far either corner is below 0
    if (low > 0) {
      d += low;
      s += low;
      extent -= low;
    }
  };
  clipLow(dx, sx, w, 0);
  clipLow(dy, sy, h, 0);
  w = std::min({w, surface_->width() - dx, source.width() - sx});
  h = std::min({h, surface_->height() - dy, source.height() - sy});
  if (w <= 0 || h <= 0) return;
  // A copy of the source band first: source and destination may be the same surface, and
  // overlapping rectangles must read the old pixels.
  const QImage band = source.format() == QImage::Format_RGB32
                          ? source.copy(sx, sy, w, h)
                          : source.copy(sx, sy, w, h).convertToFormat(QImage::Format_RGB32);
  for (int row = 0; row < h; ++row) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(band.constScanLine(row));
    auto* out = reinterpret_cast<std::uint32_t*>(surface_->scanLine(dy + row)) + dx;
    std::copy(in, in + w, out);
  }
}

// Destination pixel (x + i, y + j) shows source pixel (sourceX + i * sourceWidth / width,
// sourceY + j * sourceHeight / height), truncated: at exactly 2x every source pixel becomes
// a 2 x 2 block. Source pixels off the source image leave their destination untouched.
// Mirroring (negative extents) is not supported and draws nothing.
void DeviceContext::StretchBlt(int x, int y, int width, int height, const QImage& source,
                               int sourceX, int sourceY, int sourceWidth, int sourceHeight) {
  if (width <= 0 || height <= 0 || sourceWidth <= 0 || sourceHeight <= 0) return;
  // Read from a copy of the part of the source that exists: source and destination are
  // often the same surface and may overlap.
  const QRect wanted(sourceX, sourceY, sourceWidth, sourceHeight);
  const QRect present = wanted & source.rect();
  if (present.isEmpty()) return;
  const QImage from = source.copy(present).convertToFormat(QImage::Format_RGB32);
  QImage& image = *surface_;
  const int j0 = std::max(0, -y);
  const int j1 = std::min(height, image.height() - y);
  const int i0 = std::max(0, -x);
  const int i1 = std::min(width, image.width() - x);
  if (i0 >= i1) return;
  // The source column of every destination column, worked out once for all rows; -1 where
  // the source has no pixel.
  std::vector<int> columns(static_cast<std::size_t>(i1 - i0));
  for (int i = i0; i < i1; ++i) {
    const long long sxl =
        sourceX + static_cast<long long>(i) * sourceWidth / width - present.left();
    columns[static_cast<std::size_t>(i - i0)] = (sxl < 0 || sxl >= from.width()) ? -1 : int(sxl);
  }
  for (int j = j0; j < j1; ++j) {
    const long long syl =
        sourceY + static_cast<long long>(j) * sourceHeight / height - present.top();
    if (syl < 0 || syl >= from.height()) continue;
    const auto* in = reinterpret_cast<const std::uint32_t*>(from.constScanLine(int(syl)));
    auto* out = reinterpret_cast<std::uint32_t*>(image.scanLine(y + j)) + x + i0;
    for (const int column : columns) {
      if (column >= 0) *out = in[column];
      ++out;
    }
  }
}

void DeviceContext::SetDIBitsToDevice(int x, int y, int width, const std::uint8_t* levels) {
  QImage& image = *surface_;
  if (!levels || y < 0 || y >= image.height()) return;
  auto* out = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
  const int i0 = std::max(0, -x);
  const int i1 = std::min(width, image.width() - x);
  for (int i = i0; i < i1; ++i) {
    out[x + i] = greyLevel(std::min<int>(levels[i], kLastGreyIndex));
  }
}

// ---------------------------------------------------------------------------------------
// Text: (x, y) is the top-left corner of the character cell; the cell is the font's full
// height (ascent + descent) and the text's advance width. The mix mode does not apply to
// text.

void DeviceContext::TextOut(int x, int y, const QString& text) {
  const QFontMetrics metrics(font_);
  QPainter painter(surface_);
  painter.setFont(font_);
  if (bkMode_ == BkMode::Opaque) {
    painter.fillRect(QRect(x, y, metrics.horizontalAdvance(text), metrics.height()),
                     toQColor(bkColor_));
  }
  painter.setPen(toQColor(textColor_));
  painter.drawText(x, y + metrics.ascent(), text);
}

// rect is in Qt's sense: it covers columns rect.left()..rect.right() inclusive.
void DeviceContext::ExtTextOut(int x, int y, const QRect& rect, const QString& text) {
  const QFontMetrics metrics(font_);
  QPainter painter(surface_);
  painter.setClipRect(rect);
  painter.fillRect(rect, toQColor(bkColor_));
  painter.setFont(font_);
  painter.setPen(toQColor(textColor_));
  painter.drawText(x, y + metrics.ascent(), text);
}

QSize DeviceContext::GetTextExtent(const QString& text) const {
  const QFontMetrics metrics(font_);
  return {metrics.horizontalAdvance(text), metrics.height()};
}

}  // namespace astreval
