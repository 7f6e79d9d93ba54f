// Interfaces between the media layer and the optional hardware-decode
// plug-in library ("hwdecomp", export GetHWDecompFactory). The virtual
// functions are declared in slot order; reserved slots keep the numbering.
#pragma once

#include <cstdint>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;

class IHWDecompMutex {
 public:
  virtual ~IHWDecompMutex() = default;  // slot 0
  virtual void Lock() = 0;              // slot 1
  virtual void Unlock() = 0;            // slot 2
};

// Four entry points of the codec library, any of which may be null.
struct HwAccelFunctions {
  void* av_hwaccel_next;
  void* av_buffer_create;
  void* av_vda_default_init;
  void* av_vda_default_free;
};

// Callbacks the program gives the plug-in for one decode call.
class IDecompressor {
 public:
  virtual ~IDecompressor() = default;  // slot 0
  virtual int Decode(AVCodecContext* context, AVFrame* frame, int* gotPicture, uint8_t* data,
                     int size) = 0;           // slot 1
  virtual int Reopen(AVCodecContext* context) = 0;  // slot 2
  virtual int GetPendingFrames() = 0;         // slot 3
};

// A picture record the plug-in fills.
class IDecompVideoData {
 public:
  virtual ~IDecompVideoData() = default;                      // slot 0
  virtual void Init(int width, int height, int format) = 0;  // slot 1
  virtual int GetPlaneCount() = 0;                            // slot 2
  virtual void SetPlane(uint8_t* pointer, int index) = 0;     // slot 3
  virtual void SetStride(int stride, int index) = 0;          // slot 4
};

// The plug-in's object for one codec context.
class IHWDecompContext {
 public:
  virtual ~IHWDecompContext() = default;                                 // slot 0
  virtual bool IsActive() = 0;                                           // slot 1
  virtual bool HasPictureData() = 0;                                     // slot 2
  virtual bool IsDecoding() = 0;                                         // slot 3
  virtual int GetValue() = 0;                                            // slot 4
  virtual bool TransferPicture(AVFrame* frame, uint8_t option) = 0;     // slot 5
  virtual bool FillPicture(AVFrame* frame, IDecompVideoData* data) = 0;  // slot 6
  virtual void ReleasePicture(AVFrame* frame) = 0;                       // slot 7
  virtual void Reserved8() {}                                            // slot 8
  virtual void Reserved9() {}                                            // slot 9
  virtual void Reserved10() {}                                           // slot 10
  virtual int Decode(IDecompressor* decompressor, AVCodecContext* context, AVFrame* frame,
                     int* gotPicture, uint8_t* data, int size) = 0;     // slot 11
};

class IHWDecompFactory {
 public:
  virtual ~IHWDecompFactory() = default;                        // slot 0
  virtual void Reserved1() {}                                   // slot 1
  virtual bool IsReady() = 0;                                   // slot 2
  virtual void Reserved3() {}                                   // slot 3
  virtual void Reserved4() {}                                   // slot 4
  virtual void Reserved5() {}                                   // slot 5
  virtual void Reserved6() {}                                   // slot 6
  virtual void Reserved7() {}                                   // slot 7
  virtual void Reserved8() {}                                   // slot 8
  virtual void Release() = 0;                                   // slot 9
  virtual void Reserved10() {}                                  // slot 10
  virtual void Reserved11() {}                                  // slot 11
  virtual IHWDecompContext* GetContext(AVCodecContext* context) = 0;  // slot 12
  virtual void PrepareContext(AVCodecContext* context, const AVCodec* decoder, int width,
                              int height) = 0;                  // slot 13
  virtual void DetachContext(AVCodecContext* context) = 0;      // slot 14
  virtual void SetMutex(IHWDecompMutex* mutex) = 0;             // slot 15
  virtual void SetFunctions(const HwAccelFunctions* functions) = 0;  // slot 16
};

extern "C" {
typedef IHWDecompFactory* (*GetHWDecompFactoryFn)(void);
}
