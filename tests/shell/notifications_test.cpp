// Notifications reach a freedesktop notification service on a private session bus (a real
// dbus-daemon; the test plays the service), and a missing service comes back as an error text.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "shell/notifier.hpp"

namespace veltrun::shell {
namespace {

constexpr const char* kIntrospection = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)";

// A session bus of our own: dbus-daemon in the foreground, its address read from its output.
class PrivateBus {
 public:
  PrivateBus() {
    std::array<int, 2> fds{};
    if (pipe(fds.data()) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

struct Seen {
  std::string app, title, body;
};

// Plays the notification service on its own thread and main loop.
class FakeService {
 public:
  explicit FakeService(const std::string& address) {
    std::promise<void> ready;
    thread_ = std::thread([this, address, &ready] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer self) {
            const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
            guint32 id = 0;
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &id, &icon, &title, &body, nullptr, nullptr, nullptr);
            static_cast<FakeService*>(self)->seen_.set_value(Seen{app, title, body});
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1U));
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.Notifications", 0U),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      ready.set_value();
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(info);
      g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    ready.get_future().wait();
  }
  ~FakeService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::future<Seen> seen() { return seen_.get_future(); }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::promise<Seen> seen_;
};

TEST(Notifications, ShowATitleAndABodyThroughTheSessionBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  {
    FakeService service(bus.address());
    auto seen = service.seen();
    auto notifier = make_notifier();
    ASSERT_TRUE(notifier->notify("", "")) << "empty texts are still shown";
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const Seen s = seen.get();
    EXPECT_EQ(s.app, "Veltrun");
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.body, "");
  }
  auto without_service = make_notifier();
  auto r = without_service->notify("t", "m");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("notification failed: ")) << r.error();
}

// What a page sends is shown as text, never read as markup; posting does not wait for the service.
TEST(Notifications, PostedBodiesAreEscapedAndSentByTheWorker) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeService service(bus.address());
  auto seen = service.seen();
  NotificationQueue notifier(make_notifier());
  ASSERT_TRUE(notifier.post("파일 수신 완료", "<b>a.txt</b> & \"x\" <a href='https://example.org'>y</a>"));
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Seen s = seen.get();
  EXPECT_EQ(s.title, "파일 수신 완료");
  EXPECT_EQ(s.body, "&lt;b&gt;a.txt&lt;/b&gt; &amp; &quot;x&quot; &lt;a href=&apos;https://example.org&apos;&gt;y&lt;/a&gt;");
}

}  // namespace
}  // namespace veltrun::shell
