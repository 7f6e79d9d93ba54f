// On-screen text: a renderer that draws text with FreeType into the back
// buffer of one framebuffer overlay plane and copies it to the plane, and
// the tags ("{SERIAL}", "{TIME}", ...) replaced by the board's values
// before a text is drawn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kcap {

struct ClipRect {
    int x0, y0, x1, y1;
};

class OsdRenderer {
public:
    OsdRenderer();
    ~OsdRenderer();
    OsdRenderer(const OsdRenderer&) = delete;
    OsdRenderer& operator=(const OsdRenderer&) = delete;

    // Opens "/dev/fb<index>" at width x height with the font: 0, -1 when the
    // device cannot be opened, -14 on a later failure (a plane that is not
    // 32 bits per pixel or whose lines are shorter than its width included).
    int open(int index, uint32_t width, uint32_t height, const std::string& fontPath);
    int close();
    // Every drawing operation returns -2 on a renderer that is not ready.
    int clear();
    int flush();
    int drawLine(int x, int y, int length, uint32_t colour);
    // hAlign: 0 left of x, 1 centred on x, 2 right of x; vAlign: 0 below y,
    // 1 centred on y, 2 above y. Nothing is flushed.
    int drawText(const std::string& text, int x, int y, uint32_t size, uint32_t colour, const ClipRect& clip,
                 int hAlign, int vAlign);

    bool ready() const;
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Pixels per line of the plane.
    uint32_t stride() const { return stride_; }
    const uint32_t* backBuffer() const { return back_.empty() ? nullptr : back_.data(); }

private:
    struct Face;
    void blit(int left, int top, int clipX0, int clipY0, int clipX1, int clipY1, uint32_t colour);

    uint8_t faceLoaded_ = 0;
    int fd_ = -1;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t stride_ = 0;
    uint32_t currentSize_ = 0;
    std::vector<uint32_t> back_;
    void* map_ = nullptr;
    size_t length_ = 0;
    std::unique_ptr<Face> face_;
};

class BaseTag {
public:
    static constexpr int kDynamic = 0;
    static constexpr int kStatic = 1;

    BaseTag(std::string key, int kind) : key_(std::move(key)), kind_(kind) {}
    virtual ~BaseTag() = default;
    virtual std::string text() const = 0;

    // Replaces every occurrence of the key, asking text() anew for each;
    // returns the number of replacements.
    int substitute(std::string& text) const;
    const std::string& key() const { return key_; }
    int kind() const { return kind_; }

private:
    std::string key_;
    int kind_;
};

class StaticTag : public BaseTag {
public:
    explicit StaticTag(std::string key) : BaseTag(std::move(key), kStatic) {}
};

class DynamicTag : public BaseTag {
public:
    explicit DynamicTag(std::string key) : BaseTag(std::move(key), kDynamic) {}
};

class ModelTag : public StaticTag {
public:
    ModelTag() : StaticTag("{MODEL}") {}
    std::string text() const override;
};

class SerialTag : public StaticTag {
public:
    SerialTag() : StaticTag("{SERIAL}") {}
    std::string text() const override;
};

class FirmwareTag : public StaticTag {
public:
    FirmwareTag() : StaticTag("{FIRMWARE}") {}
    std::string text() const override;
};

class HardwareTag : public StaticTag {
public:
    HardwareTag() : StaticTag("{REV}") {}
    std::string text() const override;
};

class BootloadTag : public DynamicTag {
public:
    BootloadTag() : DynamicTag("{BIOS}") {}
    std::string text() const override;
};

class TemperatureTag : public DynamicTag {
public:
    TemperatureTag() : DynamicTag("{TEMP}") {}
    std::string text() const override;
};

class FanRpmTag : public DynamicTag {
public:
    FanRpmTag() : DynamicTag("{FANRPM}") {}
    std::string text() const override;
};

class DateTimeTag : public DynamicTag {
public:
    DateTimeTag(std::string key, std::string format) : DynamicTag(std::move(key)), format_(std::move(format)) {}
    std::string text() const override;

private:
    std::string format_;
};

class TagList {
public:
    void add(std::shared_ptr<BaseTag> tag) { tags_.push_back(std::move(tag)); }
    int applyDynamic(std::string& text) const;
    int applyStatic(std::string& text) const;
    int applyAll(std::string& text) const;
    size_t size() const { return tags_.size(); }
    const std::vector<std::shared_ptr<BaseTag>>& tags() const { return tags_; }

private:
    int apply(std::string& text, int kind) const;

    std::vector<std::shared_ptr<BaseTag>> tags_;
};

// The board's tags, in order: model, serial, firmware, bootloader, hardware,
// temperature, fan, time, date, time zone, time-zone offset.
void createTags(TagList& list);

}  // namespace kcap
