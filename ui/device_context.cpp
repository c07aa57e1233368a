// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/device_context.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace astreval {

namespace {

// The palette index table of the grey rows: levels 0..63 are their own entry, 64..96 show
// as 63. Nothing above 96 is ever meant to arrive; such a level shows as 63 as well rather
// than reading past the table.
constexpr int kLastGreyIndex = 63;

QColor toQColor(std::uint32_t color) {
  return QColor::fromRgb(static_cast<QRgb>(color));
}

std::function<void(const QRegion&)> ignoringRegion(std::function<void()> onRelease) {
  if (!onRelease) return {};
  return [call = std::move(onRelease)](const QRegion&) { call(); };
}

}  // namespace

DeviceContext::DeviceContext(QImage& surface, std::function<void()> onRelease)
    : DeviceContext(surface, ignoringRegion(std::move(onRelease))) {}

DeviceContext::DeviceContext(QImage& surface, std::function<void(const QRegion&)> onRelease)
    : surface_(&surface), onRelease_(std::move(onRelease)) {
  // Text is drawn in hard pixels, as on a palette display: every glyph pixel is the text
  // colour, never a blend with what lies under it.
  font_.setStyleStrategy(QFont::NoAntialias);
}

DeviceContext::~DeviceContext() {
  if (onRelease_) onRelease_(drawn());
}

DeviceContext::DeviceContext(DeviceContext&& other) noexcept
    : surface_(other.surface_),
      onRelease_(std::exchange(other.onRelease_, {})),
      drawn_(other.drawn_),
      drawnCount_(other.drawnCount_),
      pen_(other.pen_),
      hasPen_(other.hasPen_),
      brush_(other.brush_),
      hasBrush_(other.hasBrush_),
      font_(other.font_),
      fontKey_(other.fontKey_),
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
  QFont next = font ? *font : QFont();
  next.setStyleStrategy(QFont::NoAntialias);
  // The monitors select their font again every frame; working out its key (a long string)
  // each time cost more than the texts drawn with it. Equal fonts have equal keys.
  if (next == font_) return;
  font_ = std::move(next);
  fontKey_.clear();
}

QRegion DeviceContext::drawn() const {
  QRegion region;
  for (int i = 0; i < drawnCount_; ++i) {
    const Box& box = drawn_[static_cast<std::size_t>(i)];
    const int left = std::max(box.left, 0);
    const int top = std::max(box.top, 0);
    const int right = std::min(box.right, surface_->width());
    const int bottom = std::min(box.bottom, surface_->height());
    if (left < right && top < bottom) region += QRect(left, top, right - left, bottom - top);
  }
  return region;
}

// Kept as given and clipped to the surface only when asked for: this runs for every
// operation, often for every row.
void DeviceContext::touch(int left, int top, int right, int bottom) {
  if (left >= right || top >= bottom) return;
  auto unite = [&](Box& box) {
    box.left = std::min(box.left, left);
    box.top = std::min(box.top, top);
    box.right = std::max(box.right, right);
    box.bottom = std::max(box.bottom, bottom);
  };
  // Parts that overlap or touch become one (successive rows of an image, say); the latest
  // part is the likeliest to grow.
  for (int i = drawnCount_ - 1; i >= 0; --i) {
    Box& box = drawn_[static_cast<std::size_t>(i)];
    if (left <= box.right && box.left <= right && top <= box.bottom && box.top <= bottom) {
      unite(box);
      return;
    }
  }
  if (drawnCount_ < kDrawnRects) {
    drawn_[static_cast<std::size_t>(drawnCount_++)] = {left, top, right, bottom};
  } else {
    unite(drawn_[kDrawnRects - 1]);
  }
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

// Writes count pixels of one colour. The monitors blacken their whole pictures every frame:
// sixteen pixels a step, where the plain loop takes four.
void fillPixels(std::uint32_t* out, qsizetype count, std::uint32_t color) {
  qsizetype i = 0;
#if defined(__SSE2__)
  const __m128i pixels = _mm_set1_epi32(static_cast<int>(color));
  for (; i + 16 <= count; i += 16) {
    auto* to = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(to, pixels);
    _mm_storeu_si128(to + 1, pixels);
    _mm_storeu_si128(to + 2, pixels);
    _mm_storeu_si128(to + 3, pixels);
  }
#endif
  std::fill(out + i, out + count, color);
}

// Fills columns left..right-1 of rows top..bottom-1, clipped to the surface.
void fillSpan(QImage& image, int left, int top, int right, int bottom, std::uint32_t color,
              Rop2 rop) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, image.width());
  bottom = std::min(bottom, image.height());
  if (left >= right || top >= bottom) return;
  auto* bits = reinterpret_cast<std::uint32_t*>(image.bits());
  const qsizetype stride = image.bytesPerLine() / 4;
  if (rop != Rop2::XorPen && left == 0 && right == image.width() && stride == right) {
    // Whole rows that lie end to end: one run.
    fillPixels(bits + top * stride, (bottom - top) * stride, color);
    return;
  }
  for (int y = top; y < bottom; ++y) {
    std::uint32_t* line = bits + y * stride;
    if (rop == Rop2::XorPen) {
      for (int x = left; x < right; ++x) line[x] = 0xff000000u | ((line[x] ^ color) & 0x00ffffffu);
    } else {
      fillPixels(line + left, right - left, color);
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
  // The wide pen's extra pixels lie above or left of the line.
  touch(std::min(x0, x) - (width - 1), std::min(y0, y) - (width - 1), std::max(x0, x) + 1,
        std::max(y0, y) + 1);

  auto put = [&](int px, int py) {
    for (int k = 0; k < width; ++k) {
      if (xMajor) {
        plot(image, px, py - k, pen_.color, rop_);
      } else {
        plot(image, px - k, py, pen_.color, rop_);
      }
    }
  };

  // A horizontal or vertical line is a band of whole pixels: the same pixels as the steps
  // below give, each once, filled a row at a time.
  if (dy == 0 && dx > 0) {
    const int from = sx > 0 ? x0 : x + 1;  // the end point is left out
    fillSpan(image, from, y0 - (width - 1), from + dx, y0 + 1, pen_.color, rop_);
    return;
  }
  if (dx == 0 && dy > 0) {
    const int from = sy > 0 ? y0 : y + 1;
    fillSpan(image, x0 - (width - 1), from, x0 + 1, from + dy, pen_.color, rop_);
    return;
  }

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
  if (hasPen_ || hasBrush_) touch(left, top, right, bottom);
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
  if (hasPen_ || hasBrush_) touch(left, top, right, bottom);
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
  touch(x, y, x + width, y + height);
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
  if (source.format() != QImage::Format_RGB32) {
    BitBlt(x, y, width, height, source.convertToFormat(QImage::Format_RGB32), sourceX, sourceY);
    return;
  }
  auto* destination = reinterpret_cast<std::uint32_t*>(surface_->bits());  // detaches first
  const auto* from = reinterpret_cast<const std::uint32_t*>(source.constBits());
  const qsizetype destinationStride = surface_->bytesPerLine() / 4;
  const qsizetype sourceStride = source.bytesPerLine() / 4;
  // Rows that already hold what the source has are left alone, and do not count as drawn:
  // a window whose picture did not change is not repainted.
  int firstChanged = h;
  int lastChanged = -1;
  auto copyRow = [&](int row) {
    const std::uint32_t* in = from + (sy + row) * sourceStride + sx;
    std::uint32_t* out = destination + (dy + row) * destinationStride + dx;
    if (std::memcmp(in, out, static_cast<std::size_t>(w) * 4) == 0) return;
    std::memmove(out, in, static_cast<std::size_t>(w) * 4);  // rows of one surface may overlap
    firstChanged = std::min(firstChanged, row);
    lastChanged = std::max(lastChanged, row);
  };
  // On one surface, a band moved down is copied from its bottom row up, so that every row
  // is read before it is overwritten; memmove does the same within a row.
  if (from == destination && dy > sy) {
    for (int row = h - 1; row >= 0; --row) copyRow(row);
  } else {
    for (int row = 0; row < h; ++row) copyRow(row);
  }
  if (lastChanged >= 0) touch(dx, dy + firstChanged, dx + w, dy + lastChanged + 1);
}

namespace {

// Destination columns k0..k1-1 (destination column i0 + k) of a row stretched exactly twice:
// column i0 + k shows source pixel from[(i0 + k) / 2]. Written as pairs, which run on whole
// vectors of pixels.
void doubleRow(const std::uint32_t* __restrict from, std::uint32_t* __restrict out, int i0, int k0,
               int k1) {
  int k = k0;
  if (k < k1 && ((i0 + k) & 1) != 0) {  // the right half of a pair
    out[k] = from[(i0 + k) >> 1];
    ++k;
  }
  const int pairs = (k1 - k) / 2;
  const std::uint32_t* const in = from + ((i0 + k) >> 1);
  std::uint32_t* const to = out + k;
  for (int p = 0; p < pairs; ++p) {
    to[2 * p] = in[p];
    to[2 * p + 1] = in[p];
  }
  k += 2 * pairs;
  if (k < k1) out[k] = from[(i0 + k) >> 1];  // the left half of a pair
}

}  // namespace

// Destination pixel (x + i, y + j) shows source pixel (sourceX + i * sourceWidth / width,
// sourceY + j * sourceHeight / height), truncated: at exactly 2x every source pixel becomes
// a 2 x 2 block. Source pixels off the source image leave their destination untouched.
// Mirroring (negative extents) is not supported and draws nothing.
void DeviceContext::StretchBlt(int x, int y, int width, int height, const QImage& source,
                               int sourceX, int sourceY, int sourceWidth, int sourceHeight) {
  if (width <= 0 || height <= 0 || sourceWidth <= 0 || sourceHeight <= 0) return;
  const QRect wanted(sourceX, sourceY, sourceWidth, sourceHeight);
  const QRect present = wanted & source.rect();
  if (present.isEmpty()) return;
  QImage& image = *surface_;
  const int j0 = std::max(0, -y);
  const int j1 = std::min(height, image.height() - y);
  const int i0 = std::max(0, -x);
  const int i1 = std::min(width, image.width() - x);
  if (i0 >= i1) return;
  std::uint32_t* destination = reinterpret_cast<std::uint32_t*>(image.bits());  // detaches first
  const qsizetype destinationStride = image.bytesPerLine() / 4;
  // The source is read where it lies, unless it is the destination's own pixels and the
  // two rectangles overlap: then from a copy of the part of the source that exists, so that
  // every pixel read is an old one.
  const QRect target(x + i0, y + j0, i1 - i0, std::max(j1 - j0, 0));
  const bool sameSurface = source.constBits() == image.constBits();
  QImage copy;
  const std::uint32_t* origin = nullptr;  // source pixel (present.left(), present.top())
  qsizetype sourceStride = 0;
  if (source.format() == QImage::Format_RGB32 && !(sameSurface && target.intersects(present))) {
    sourceStride = source.bytesPerLine() / 4;
    origin = reinterpret_cast<const std::uint32_t*>(source.constBits()) +
             present.top() * sourceStride + present.left();
  } else {
    copy = source.copy(present).convertToFormat(QImage::Format_RGB32);
    sourceStride = copy.bytesPerLine() / 4;
    origin = reinterpret_cast<const std::uint32_t*>(copy.constBits());
  }
  // The source column of every destination column, worked out once for all rows. They
  // rise with the destination column, so those with a source pixel form one run, k0..k1-1.
  std::array<int, 1024> fewColumns;
  std::vector<int> manyColumns;
  int* columns = fewColumns.data();
  if (i1 - i0 > static_cast<int>(fewColumns.size())) {
    manyColumns.resize(static_cast<std::size_t>(i1 - i0));
    columns = manyColumns.data();
  }
  int k0 = i1 - i0;
  int k1 = 0;
  for (int i = i0; i < i1; ++i) {
    const long long sxl =
        sourceX + static_cast<long long>(i) * sourceWidth / width - present.left();
    const bool inside = sxl >= 0 && sxl < present.width();
    columns[i - i0] = inside ? int(sxl) : 0;
    if (inside) {
      k0 = std::min(k0, i - i0);
      k1 = i - i0 + 1;
    }
  }
  // The camera view's zoom is exactly twice as wide as its source: column i then shows
  // source column sourceX + i / 2, which needs no table.
  const bool doubled = static_cast<long long>(width) == 2LL * sourceWidth;
  bool drewAny = false;
  const std::uint32_t* lastIn = nullptr;
  const std::uint32_t* lastOut = nullptr;
  for (int j = j0; j < j1 && k0 < k1; ++j) {
    const long long syl =
        sourceY + static_cast<long long>(j) * sourceHeight / height - present.top();
    if (syl < 0 || syl >= present.height()) continue;
    drewAny = true;
    const std::uint32_t* in = origin + syl * sourceStride;
    std::uint32_t* out = destination + (y + j) * destinationStride + x + i0;
    if (in == lastIn) {
      // The same source row as the row above, which the source it was read from (a copy, or
      // pixels the destination does not overlap) still holds: the row above again.
      std::memcpy(out + k0, lastOut + k0, static_cast<std::size_t>(k1 - k0) * 4);
    } else if (doubled) {
      doubleRow(in + (sourceX - present.left()), out, i0, k0, k1);
    } else {
      for (int k = k0; k < k1; ++k) out[k] = in[columns[k]];
    }
    lastIn = in;
    lastOut = out;
  }
  if (drewAny) touch(target);
}

namespace {

// One row of levels to colours. Every colour is 0xff000000 | g * 0x010101 with g = 4 level
// + 3, one byte repeated: sixteen levels at a time are capped and scaled as bytes, and each
// byte is then spread over its pixel by interleaving (the processor's baseline has no
// 32-bit multiply across a vector, which is what the plain loop needs). The rest of the row
// goes one pixel at a time.
void greyRow(const std::uint8_t* __restrict levels, std::uint32_t* __restrict out, int count) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i last = _mm_set1_epi8(static_cast<char>(kLastGreyIndex));
  const __m128i three = _mm_set1_epi8(3);
  const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xff));
  for (; i + 16 <= count; i += 16) {
    __m128i g = _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + i)), last);
    // A capped level has six bits: shifted by two within its 16-bit lane it stays in its byte.
    g = _mm_add_epi8(_mm_slli_epi16(g, 2), three);
    const __m128i gg0 = _mm_unpacklo_epi8(g, g);  // bytes (g, g)
    const __m128i gg1 = _mm_unpackhi_epi8(g, g);
    const __m128i ga0 = _mm_unpacklo_epi8(g, opaque);  // bytes (g, 0xff)
    const __m128i ga1 = _mm_unpackhi_epi8(g, opaque);
    // Bytes (g, g, g, 0xff) in memory order: the pixel 0xffgggggg.
    auto* to = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(to, _mm_unpacklo_epi16(gg0, ga0));
    _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(gg0, ga0));
    _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(gg1, ga1));
    _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(gg1, ga1));
  }
#endif
  for (; i < count; ++i) out[i] = greyLevel(std::min<int>(levels[i], kLastGreyIndex));
}

}  // namespace

void DeviceContext::SetDIBitsToDevice(int x, int y, int width, const std::uint8_t* levels) {
  QImage& image = *surface_;
  if (!levels || y < 0 || y >= image.height()) return;
  const int i0 = std::max(0, -x);
  const int i1 = std::min(width, image.width() - x);
  if (i0 >= i1) return;
  auto* out = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
  greyRow(levels + i0, out + x + i0, i1 - i0);
  touch(x + i0, y, x + i1, y + 1);
}

// ---------------------------------------------------------------------------------------
// Text: (x, y) is the top-left corner of the character cell; the cell is the font's full
// height (ascent + descent) and the text's advance width. The mix mode does not apply to
// text.

// A text as its font lays it out, kept for the next time it is drawn: the cell (advance
// width, the font's height and ascent) and the glyph pixels, as runs of columns on each row
// of the cell (columns may reach left of it or past its end, rows above or below it).
struct LaidOutText {
  int advance = 0;
  int height = 0;
  int ascent = 0;
  // Every glyph pixel whole (the faces come without antialiasing). Should a face blend its
  // edges after all, the text is drawn by Qt each time, as the runs could not say how.
  bool solid = true;
  struct Run {
    int y;
    int left;
    int right;  // exclusive
  };
  std::vector<Run> runs;
  QRect ink;  // the runs' bounds, in cell coordinates
};

namespace {

// Drawn once in white on black, with room all round for glyphs that reach out of the cell.
LaidOutText layOut(const QFont& font, const QString& text) {
  const QFontMetrics metrics(font);
  LaidOutText laid;
  laid.advance = metrics.horizontalAdvance(text);
  laid.height = metrics.height();
  laid.ascent = metrics.ascent();
  if (text.isEmpty()) return laid;
  const int margin = std::max(laid.height, 4);
  QImage mask(laid.advance + 2 * margin, laid.height + 2 * margin, QImage::Format_RGB32);
  mask.fill(static_cast<QRgb>(kBlack));
  {
    QPainter painter(&mask);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255));
    painter.drawText(margin, margin + laid.ascent, text);
  }
  constexpr std::uint32_t kGlyph = RGB(255, 255, 255);
  const int width = mask.width();
  const int height = mask.height();
  for (int row = 0; row < height; ++row) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(mask.constScanLine(row));
    for (int column = 0; column < width;) {
      const std::uint32_t pixel = line[column] | 0xff000000u;
      if (pixel != kGlyph) {
        if (pixel != kBlack) laid.solid = false;
        ++column;
        continue;
      }
      const int start = column;
      while (column < width && (line[column] | 0xff000000u) == kGlyph) ++column;
      laid.runs.push_back({row - margin, start - margin, column - margin});
      laid.ink |= QRect(start - margin, row - margin, column - start, 1);
    }
  }
  return laid;
}

// Texts met so far, by font and string. Drawing happens on the GUI thread only. The few
// hundred distinct texts of a run (labels, numbers, times) stay well under the bound; past
// it the cache starts again rather than grow.
const LaidOutText& laidOut(const QFont& font, const QString& fontKey, const QString& text) {
  static QHash<QString, LaidOutText> cache;
  static bool watching = false;
  if (!watching && qGuiApp) {
    // A face added or removed may change how any font resolves.
    QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, [] { cache.clear(); });
    watching = true;
  }
  constexpr qsizetype kMostTexts = 4096;
  // Built in one buffer that keeps its room, so that a lookup allocates nothing; the cache
  // takes a copy of it only when it inserts.
  static QString key;
  key.resize(0);
  key.append(fontKey).append(QChar(0)).append(text);
  auto found = cache.constFind(key);
  if (found != cache.constEnd()) return *found;
  if (cache.size() >= kMostTexts) cache.clear();
  return *cache.insert(key, layOut(font, text));
}

}  // namespace

const QString& DeviceContext::fontKey() {
  if (fontKey_.isEmpty()) {
    // A context made for one frame selects the font the previous one did; the key of the
    // last font asked for is kept (GUI thread only, as the text cache). Never destroyed:
    // a font must not outlive the application's font cache.
    static auto* const last = new std::pair<QFont, QString>;
    if (last->second.isEmpty() || !(font_ == last->first)) *last = {font_, font_.key()};
    fontKey_ = last->second;
  }
  return fontKey_;
}

// The runs in the text colour, at cell corner (x, y), inside clip (surface coordinates).
void DeviceContext::drawRuns(int x, int y, const QRect& clip, const LaidOutText& laid) {
  const QRect bounds = clip & surface_->rect();
  if (bounds.isEmpty()) return;
  auto* bits = reinterpret_cast<std::uint32_t*>(surface_->bits());
  const qsizetype stride = surface_->bytesPerLine() / 4;
  for (const LaidOutText::Run& run : laid.runs) {
    const int row = y + run.y;
    if (row < bounds.top() || row > bounds.bottom()) continue;
    const int left = std::max(x + run.left, bounds.left());
    const int right = std::min(x + run.right, bounds.right() + 1);
    if (left >= right) continue;
    std::fill(bits + row * stride + left, bits + row * stride + right, textColor_);
  }
  touch(laid.ink.translated(x, y) & bounds);
}

void DeviceContext::TextOut(int x, int y, const QString& text) {
  const LaidOutText& laid = laidOut(font_, fontKey(), text);
  const QRect cell(x, y, laid.advance, laid.height);
  if (bkMode_ == BkMode::Opaque) {
    touch(cell);
    fillSpan(*surface_, cell.left(), cell.top(), cell.right() + 1, cell.bottom() + 1, bkColor_,
             Rop2::CopyPen);
  }
  if (laid.solid) {
    drawRuns(x, y, surface_->rect(), laid);
    return;
  }
  QPainter painter(surface_);
  painter.setFont(font_);
  painter.setPen(toQColor(textColor_));
  painter.drawText(x, y + laid.ascent, text);
  touch(surface_->rect());
}

// rect is in Qt's sense: it covers columns rect.left()..rect.right() inclusive.
void DeviceContext::ExtTextOut(int x, int y, const QRect& rect, const QString& text) {
  const LaidOutText& laid = laidOut(font_, fontKey(), text);
  if (laid.solid && rect.isValid()) {
    const QRect fill = rect & surface_->rect();
    touch(fill);
    fillSpan(*surface_, fill.left(), fill.top(), fill.right() + 1, fill.bottom() + 1, bkColor_,
             Rop2::CopyPen);
    drawRuns(x, y, rect, laid);
    return;
  }
  QPainter painter(surface_);
  painter.setClipRect(rect);
  painter.fillRect(rect, toQColor(bkColor_));
  painter.setFont(font_);
  painter.setPen(toQColor(textColor_));
  painter.drawText(x, y + laid.ascent, text);
  touch(surface_->rect());
}

QSize DeviceContext::GetTextExtent(const QString& text) const {
  const LaidOutText& laid = laidOut(font_, fontKey_.isEmpty() ? font_.key() : fontKey_, text);
  return {laid.advance, laid.height};
}

}  // namespace astreval
