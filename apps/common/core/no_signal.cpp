/*
 * Draws a grey NV12 picture with three lines of text: the camera's id, "NO SIGNAL" and how long it
 * has been down. Glyph parses the embedded font once, on first use. NoSignalFrame fills the
 * planes, picks a scale so the text block fits the picture, centres each line, draws it into the
 * luma plane with DrawText, and returns a Frame marked as a placeholder whose deleter frees the
 * pixels with the frame.
 */
#include "no_signal.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace twincam::common {
namespace {

constexpr int kGlyphWidth = 5, kGlyphHeight = 7;
constexpr uint8_t kBackground = 40, kInk = 235, kChroma = 128;

// The letters the picture needs, 5x7: each letter, then its seven rows in
// hex, the leftmost pixel in bit 4.
constexpr std::string_view kFont =
    "00E11131519110E 1040C040404040E 20E11010204081F 31F02040201110E 402060A121F0202 51F101E0101110E "
    "60608101E11110E 71F010204080808 80E11110E11110E 90E11110F01020C :000C0C000C0C00 A0E1111111F1111 "
    "C0E11101010110E D1C12111111121C E1F10101E10101F G0E11101711110F I0E04040404040E L1010101010101F "
    "M111B1515111111 N11111915131111 O0E11111111110E R1E11111E141211 S0F10100E01011E W1111111515150A ";

// The font's rows of c, or nullptr for a space (and anything it lacks).
const uint8_t *Glyph(char c) {
    // Each font entry takes 16 characters: the letter, fourteen hex digits for its seven rows, and
    // a space; the loop needs only the first 15, so the last entry may lack its space.
    static const auto glyphs = [] {
        std::array<std::array<uint8_t, kGlyphHeight>, 128> rows{};
        std::array<bool, 128> known{};
        for (size_t at = 0; at + 15 <= kFont.size(); at += 16) {
            const auto letter = static_cast<unsigned char>(kFont[at]);
            for (int r = 0; r < kGlyphHeight; ++r) {
                rows[letter][r] = static_cast<uint8_t>(std::stoi(std::string(kFont.substr(at + 1 + 2 * r, 2)), nullptr, 16));
            }
            known[letter] = true;
        }
        return std::make_pair(rows, known);
    }();
    const auto letter = static_cast<unsigned char>(c);
    // Characters above 127 and characters with no entry give nullptr, which DrawText treats as a
    // blank cell.
    return letter < 128 && glyphs.second[letter] ? glyphs.first[letter].data() : nullptr;
}

// "0:07", "12:30", "1:02:03".
std::string Elapsed(Clock::duration down) {
    // Hours appear only from an hour up: 750 s gives "12:30", 3723 s gives "1:02:03".
    const long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(down).count());
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Draws text on the luma plane, its top left at (x, y), each font pixel scale wide; clipped to the picture.
void DrawText(uint8_t *luma, int width, int height, const std::string &text, int x, int y, int scale) {
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t *rows = Glyph(text[i]);
        // A character with no glyph draws nothing but still takes its cell, since x is derived
        // from i.
        for (int r = 0; rows != nullptr && r < kGlyphHeight * scale; ++r) {
            const int py = y + r;
            for (int c = 0; py >= 0 && py < height && c < kGlyphWidth * scale; ++c) {
                // Each cell is kGlyphWidth + 1 font pixels wide, leaving one blank font column
                // between letters.
                const int px = x + static_cast<int>(i) * (kGlyphWidth + 1) * scale + c;
                // Font pixel (r / scale, c / scale) is bit kGlyphWidth - 1 - c / scale of its row,
                // so each font pixel becomes a scale by scale block of ink.
                if (px >= 0 && px < width && (rows[r / scale] >> (kGlyphWidth - 1 - c / scale) & 1)) {
                    luma[static_cast<size_t>(py) * width + px] = kInk;
                }
            }
        }
    }
}

}  // namespace

FramePtr NoSignalFrame(int camera, int width, int height, Clock::duration down) {
    const size_t lumaSize = static_cast<size_t>(width) * static_cast<size_t>(height);
    // One and a half luma sizes, as NV12 needs; every byte starts at 128, which leaves the chroma
    // neutral, and the luma is then overwritten with the background.
    auto *pixels = new std::vector<uint8_t>(lumaSize + lumaSize / 2, kChroma);
    std::memset(pixels->data(), kBackground, lumaSize);
    const std::string lines[] = {"CAMERA " + std::to_string(camera), "NO SIGNAL", "DOWN " + Elapsed(down)};
    const int columns = 9 * (kGlyphWidth + 1), rows = 3 * (kGlyphHeight + 3);
    // The block is nine cells wide and three lines tall; at 1280x720, 960 / 54 gives 17 and 360 /
    // 30 gives 12, so scale is 12, and it is never below 1 however small the picture.
    const int scale = std::max(1, std::min(width * 3 / 4 / columns, height / 2 / rows));
    // Centres the block vertically: at 720 high and scale 12 the block is 360 rows, starting at
    // row 180.
    int y = (height - rows * scale) / 2;
    for (const std::string &line : lines) {
        const int lineWidth = static_cast<int>(line.size()) * (kGlyphWidth + 1) * scale;
        // At scale 12, "NO SIGNAL" is 9 * 6 * 12 = 648 pixels wide, so on a 1280 picture it starts
        // at x 316.
        DrawText(pixels->data(), width, height, line, (width - lineWidth) / 2, y, scale);
        y += (kGlyphHeight + 3) * scale;
    }
    Frame f;
    f.camera = camera;
    f.width = width;
    f.height = height;
    f.data = pixels->data();
    f.size = pixels->size();
    // Timed when it is made, as a camera's frame is when read.
    ReadClocks(&f.readAt, &f.wallAt);
    f.placeholder = true;
    // The pixel vector is owned by the deleter, so it lives exactly as long as the last FramePtr
    // holding the frame.
    return FramePtr(new Frame(f), [pixels](const Frame *frame) {
        delete pixels;
        delete frame;
    });
}

}  // namespace twincam::common
