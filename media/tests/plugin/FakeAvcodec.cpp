// A stand-in codec library for the loader tests: it exports the entry point
// names and a version, and lacks "avcodec_close" unless built WITH_CLOSE.
extern "C" {
#define KCAP_FAKE(name) __attribute__((visibility("default"))) void name(void) {}
__attribute__((visibility("default"))) unsigned avcodec_version(void) {
  return 56u * 65536u + 12u * 256u + 100u;
}
KCAP_FAKE(avcodec_alloc_context3)
KCAP_FAKE(avcodec_free_context)
KCAP_FAKE(avcodec_find_decoder)
KCAP_FAKE(avcodec_open2)
KCAP_FAKE(avcodec_send_packet)
KCAP_FAKE(avcodec_receive_frame)
KCAP_FAKE(av_frame_alloc)
KCAP_FAKE(av_frame_free)
KCAP_FAKE(av_packet_alloc)
KCAP_FAKE(av_packet_free)
#ifdef WITH_CLOSE
KCAP_FAKE(avcodec_close)
#endif
}
