#include "session/playout_delay_ext.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>

#include <mutex>

namespace veltrun {
namespace {

struct PlayoutDelayExt {
  GstRTPHeaderExtension parent;
};
struct PlayoutDelayExtClass {
  GstRTPHeaderExtensionClass parent_class;
};

GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

// 12 bits of minimum delay, 12 bits of maximum delay, in units of 10 ms.
constexpr gsize kSize = 3;

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return kSize; }

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  if (size < kSize) return -1;
  data[0] = data[1] = data[2] = 0;  // minimum 0, maximum 0
  return kSize;
}

gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) { return TRUE; }

void class_init(gpointer klass, gpointer) {
  auto* ext_class = static_cast<GstRTPHeaderExtensionClass*>(klass);
  ext_class->get_supported_flags = &supported_flags;
  ext_class->get_max_size = &max_size;
  ext_class->write = &write;
  ext_class->read = &read;
  auto* element_class = static_cast<GstElementClass*>(klass);
  gst_element_class_set_static_metadata(element_class, "Playout delay RTP header extension",
                                        GST_RTP_HDREXT_ELEMENT_CLASS, "Asks the receiver to play at once",
                                        "Veltrun");
  gst_rtp_header_extension_class_set_uri(ext_class, kPlayoutDelayUri);
}

}  // namespace

Result<void> register_playout_delay_extension() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    const GTypeInfo info{sizeof(PlayoutDelayExtClass), nullptr, nullptr, &class_init, nullptr, nullptr,
                         sizeof(PlayoutDelayExt), 0, nullptr, nullptr};
    const GType type = g_type_register_static(GST_TYPE_RTP_HEADER_EXTENSION, "VeltrunPlayoutDelayExt", &info,
                                              static_cast<GTypeFlags>(0));
    registered = type != 0 && gst_element_register(nullptr, "veltrunplayoutdelayhdrext", GST_RANK_MARGINAL, type);
  });
  if (!registered) return fail("could not register the playout-delay RTP header extension");
  return {};
}

}  // namespace veltrun
