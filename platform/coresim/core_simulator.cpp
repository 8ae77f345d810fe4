// The simulated CoreSimulator: SimServiceContext (one shared context per developer
// directory), SimDeviceSet, SimDevice with its runtime and device type, named-port lookup and
// Darwin notifications.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/coresim/accessibility_requests.hpp"
#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_registry.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/coresim/framework_classes.hpp"
#include "platform/coresim/mach_ports.hpp"
#include "platform/coresim/queue_object.hpp"
#include "platform/dispatch/global_queue.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/objc/block.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/class_registry.hpp"
#include "platform/objc/object.hpp"
#include "text/json.hpp"

namespace kelmora::platform::coresim::detail {
namespace {

using objc::Args;
using objc::Object;
using objc::Value;
using Reply = error::Result<Value>;

// A device object holds only its udid. Name, state and the rest are looked up by it at each call,
// so a boot or shutdown needs no update of the object.
struct DeviceBacking {
  std::string udid;
};

// Creates and registers a class in one step. Callers keep the result in a static, so that each
// name is registered once.
objc::ClassRef make_value_class(const char* name) {
  auto c = objc::Class::create(name);
  objc::class_registry().add(c);
  return c;
}

// Makes a new object at each call, so two UUIDs of one device have to be compared by their string,
// not by identity.
objc::ObjectRef uuid_object(const std::string& text) {
  static const objc::ClassRef cls = [] {
    auto c = make_value_class("NSUUID");
    c->ivar("_uuidString", objc::IvarType::Object);
    return c;
  }();
  auto uuid = cls->alloc();
  uuid->define_value("UUIDString", text);
  uuid->define_value("description", text);
  return uuid;
}

// A snapshot of the record at the time of the call; it does not follow later changes, and asking
// the device again makes a new object.
objc::ObjectRef runtime_object(const DeviceRecord& r) {
  static const objc::ClassRef cls = make_value_class("SimRuntime");
  auto runtime = cls->alloc();
  // Families other than Apple TV and Apple Watch, such as iPhone and iPad, count as iOS.
  std::string platform = r.family == "Apple TV" ? "tvOS" : r.family == "Apple Watch" ? "watchOS" : "iOS";
  runtime->define_value("identifier", r.runtime_identifier);
  runtime->define_value("name", r.runtime_name);
  runtime->define_value("platform", platform);
  runtime->define_value("description", r.runtime_name + " (" + r.runtime_identifier + ")");
  return runtime;
}

// A snapshot like the runtime object, made anew at each call.
objc::ObjectRef device_type_object(const DeviceRecord& r) {
  static const objc::ClassRef cls = make_value_class("SimDeviceType");
  auto type = cls->alloc();
  type->define_value("identifier", r.device_type_identifier);
  type->define_value("name", r.device_type_name);
  type->define_value("productFamily", r.family);
  type->define_value("description", r.device_type_name + " (" + r.device_type_identifier + ")");
  return type;
}

// Gives nullopt both for an object without a device backing and for a udid that find_device no
// longer knows. Callers treat the two alike, as a device that is gone.
std::optional<DeviceRecord> record_of(Object& self) {
  auto backing = self.backing<DeviceBacking>();
  return backing ? find_device(backing->udid) : std::nullopt;
}

//! Boots the device behind `self`: YES, NO without an error (a fault), or the error of a
//! refused boot ("Unable to boot device in current state: Booted" for a booted one).
Reply boot(Object& self, const std::optional<std::string>& fault) {
  // Faults are decided before the device is looked up, so they also apply to missing or booted
  // devices. An empty fault text means NO without an error; other text becomes the error message.
  if (fault) {
    if (fault->empty()) return Value(false);
    return error::Error(*fault);
  }
  auto record = record_of(self);
  if (!record) return error::Error("Invalid device: " + udid_of(self.shared_from_this()));
  if (record->state == DeviceState::Booted) return error::Error("Unable to boot device in current state: Booted");
  auto booted = boot_device(DeviceSet(default_device_set_path()), record->udid);
  if (!booted.ok()) return std::move(booted).error();
  return Value(true);
}

//! The translation framework's response around the host's reply (none while that framework's
//! classes are not loaded).
objc::ObjectRef accessibility_response(const std::string& reply) {
  // Looked up at each response and not cached, so a class registered later is picked up by the
  // next answer.
  auto cls = objc::class_registry().lookup("AXPTranslatorResponse");
  if (!cls) return nullptr;
  auto response = cls->alloc();
  // The result of the setter is dropped: if it fails or does not exist, the response object still
  // goes out, without the data.
  if (response->responds_to("setResultData:")) (void)response->invoke("setResultData:", {reply});
  return response;
}

//! Sends one accessibility request of `udid` to its device host off the caller's thread and
//! posts the response onto `queue` (the global queue when it is no queue object), after the
//! latency the faults ask for, or never.
void send_accessibility_request(std::string udid, std::int64_t type, objc::Dictionary parameters, objc::Value queue,
                                objc::Value handler) {
  // The job owns copies of all it needs, because the caller has usually returned by the time it
  // runs.
  dispatch::global_queue().async([udid = std::move(udid), type, parameters = std::move(parameters),
                                  queue = std::move(queue), handler = std::move(handler)] {
    // Faults are read when the job runs, not when the request was sent, so a change in between
    // takes effect. The never-answers case ends here, before the host is contacted and without
    // calling the handler.
    const auto set = faults();
    const auto device = accessibility_device_faults(udid);
    if (set.accessibility_never_answers || device.never_answers) return;
    auto request = accessibility_host_request(type, parameters);
    // A request that could not be built skips the round trip, and its error takes the same path as
    // a failed one.
    auto reply = request.ok() ? accessibility_round_trip(udid, *request) : error::Result<std::string>(request.error());
    // Errors become a reply as well, a JSON object with an "error" text, so the handler is still
    // called. An unknown request type reaches the caller this way and not as an error of the send
    // itself.
    std::string text = reply.ok() ? std::move(*reply) : kelmora::json::dump(nlohmann::json{{"error", reply.error().to_string()}});
    auto deliver = [queue, handler, text = std::move(text)] {
      // The response object is created when delivery runs, after the latency, and the handler then
      // receives it on the chosen queue.
      auto answer = [handler, response = accessibility_response(text)] { objc::call_block(handler, {response}); };
      if (!dispatch_async_to(queue, answer)) dispatch::global_queue().async(answer);
    };
    // The larger latency wins; they are not added. With 200 ms in the process and 500 ms in the
    // device's file, the answer waits 500 ms. The round trip is already done by now, so this comes
    // on top of the host's own time.
    const auto latency = std::max(set.accessibility_latency, std::chrono::milliseconds(device.latency_ms));
    if (latency.count() > 0) {
      // One timer queue serves all delayed answers and is created with the first of them.
      static const auto timers = dispatch::SerialQueue::create("com.kelmora.coresim.accessibility-latency");
      timers->after(latency, std::move(deliver));
    } else {
      deliver();
    }
  });
}

const objc::ClassRef& device_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("SimDevice");
    // Builds a getter for one text field of the record from a pointer to member. A device that is
    // gone answers nil.
    auto text = [](std::string DeviceRecord::*field) {
      return [field](Object& self, const Args&) -> Reply {
        auto r = record_of(self);
        return r ? Value((*r).*field) : Value();
      };
    };
    c->method("UDID", [](Object& self, const Args&) -> Reply {
      auto b = self.backing<DeviceBacking>();
      return b ? Value(uuid_object(b->udid)) : Value();
    });
    c->method("name", text(&DeviceRecord::name));
    c->method("state", [](Object& self, const Args&) -> Reply {
      auto r = record_of(self);
      // Booted reads as 3. Every other case, a device that is gone included, reads as 1, in line
      // with stateString, which falls back to the Shutdown name.
      return Value(std::uint64_t{r && r->state == DeviceState::Booted ? 3u : 1u});
    });
    c->method("stateString", [](Object& self, const Args&) -> Reply {
      auto r = record_of(self);
      return Value(std::string(state_name(r ? r->state : DeviceState::Shutdown)));
    });
    c->method("runtime", [](Object& self, const Args&) -> Reply {
      auto r = record_of(self);
      return r ? Value(runtime_object(*r)) : Value();
    });
    c->method("deviceType", [](Object& self, const Args&) -> Reply {
      auto r = record_of(self);
      return r ? Value(device_type_object(*r)) : Value();
    });
    c->method("description", [](Object& self, const Args&) -> Reply {
      auto r = record_of(self);
      if (!r) return Value(std::string("SimDevice (gone)"));
      return Value(r->name + " (" + r->udid + ") (" + state_name(r->state) + ")");
    });
    c->method("lookup:error:", [](Object& self, const Args& args) -> Reply {
      auto b = self.backing<DeviceBacking>();
      auto* name = args[0].get<std::string>();
      if (!b || !name) return error::Error("lookup:error: needs a service name");
      // The port is looked up by the device's udid and the service name, and a failed lookup
      // becomes the method's error.
      auto port = lookup_port(b->udid, *name);
      if (!port.ok()) return std::move(port).error();
      return Value(std::uint64_t{*port});
    });
    // The options are ignored. This road and bootWithError: differ only in the fault they obey, so
    // a test can make one fail while the other works.
    c->method("bootWithOptions:error:", [](Object& self, const Args&) -> Reply {
      return boot(self, faults().boot_options_error);
    });
    c->method("bootWithError:", [](Object& self, const Args&) -> Reply { return boot(self, faults().boot_error); });
    c->method("postDarwinNotification:error:", [](Object& self, const Args& args) -> Reply {
      auto b = self.backing<DeviceBacking>();
      auto* name = args[0].get<std::string>();
      if (!b || !name) return error::Error("postDarwinNotification:error: needs a notification name");
      auto connection = connect_device(b->udid);
      if (!connection.ok()) return std::move(connection).error();
      auto posted = (*connection)->post_notification(*name);
      if (!posted.ok()) return std::move(posted).error();
      return Value(true);
    });
    c->method("sendAccessibilityRequestAsync:completionQueue:completionHandler:",
              [](Object& self, const Args& args) -> Reply {
                auto b = self.backing<DeviceBacking>();
                auto request = args[0].object();
                // The queue is not checked here, because an argument that is no queue falls back
                // to the global queue on delivery. Without a block there would be nobody to
                // answer, so that is an error at once.
                if (!b || !request || !objc::is_block(args[2]))
                  return error::Error("sendAccessibilityRequestAsync: needs a request and a completion handler");
                // The request is asked for its fields only if it has such methods. A missing or
                // failing requestType counts as 0, which matches no request type, so the handler
                // later gets an error reply.
                auto type = request->responds_to("requestType") ? request->invoke("requestType") : Reply(Value());
                auto parameters = request->responds_to("parameters") ? request->invoke("parameters") : Reply(Value());
                const auto* dictionary = parameters.ok() ? parameters->get<objc::Dictionary>() : nullptr;
                // Missing parameters, or ones that are not a dictionary, are sent as an empty
                // dictionary. The call returns right after queuing the job, so success here says
                // nothing about the host's answer.
                send_accessibility_request(b->udid, type.ok() ? type->integer().value_or(0) : 0,
                                           dictionary ? *dictionary : objc::Dictionary(), args[1], args[2]);
                return Value();
              });
    objc::class_registry().add(c);
    return c;
  }();
  return cls;
}

// Uses the one shared object per device, so a device found in two lists is the same object in
// both.
objc::Array current_devices() {
  objc::Array out;
  for (const auto& record : known_devices()) out.push_back(device_object_for(record.udid));
  return out;
}

//! The devices in the collection shape the faults ask for.
Value device_collection(bool empty) {
  objc::Array devices = empty ? objc::Array() : current_devices();
  switch (faults().device_collection) {
    case DeviceCollection::Array:
      return Value(std::move(devices));
    case DeviceCollection::Set: {
      static const objc::ClassRef set_class = make_value_class("NSSet");
      auto set = set_class->alloc();
      // The members and their count are fixed here; devices added later appear only in a newly
      // requested set.
      set->define_value("allObjects", Value(devices));
      set->define_value("count", Value(std::uint64_t{devices.size()}));
      return Value(set);
    }
    case DeviceCollection::DictionaryByRuntime: {
      // Groups the devices by runtime: two on runtime A and one on runtime B give {A: [first,
      // second], B: [third]}. A device whose record has gone since the list was made falls under
      // an empty key.
      std::map<std::string, objc::Array> by_runtime;
      for (const auto& device : devices) {
        auto record = find_device(udid_of(device));
        by_runtime[record ? record->runtime_identifier : std::string()].push_back(device);
      }
      objc::Dictionary out;
      for (auto& [runtime, list] : by_runtime) out.emplace(runtime, Value(std::move(list)));
      return Value(std::move(out));
    }
  }
  return Value();
}

// The set holds no state of its own. Each call reads the known devices and the faults again, so
// separate set objects give the same answers.
const objc::ClassRef& device_set_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("SimDeviceSet");
    c->method("availableDevices",
              [](Object&, const Args&) -> Reply { return device_collection(faults().no_available_devices); });
    // Ignores the no-available-devices fault, so under it availableDevices is empty while this
    // still lists the devices.
    c->method("devices", [](Object&, const Args&) -> Reply { return device_collection(false); });
    objc::class_registry().add(c);
    return c;
  }();
  return cls;
}

// The general failure, which the context methods test before their own faults, so it wins when
// both are set.
std::optional<error::Error> core_simulator_failure() {
  if (auto text = faults().core_simulator_error) return error::Error(*text);
  return std::nullopt;
}

void register_service_context() {
  auto c = objc::Class::create("SimServiceContext");
  c->ivar("_developerDir", objc::IvarType::Object);
  c->class_method("sharedServiceContextForDeveloperDir:error:", [](const Args& args) -> Reply {
    // The contexts are shared by the whole process and keyed by the directory text as given, so
    // two spellings of one directory get two contexts.
    static std::mutex mutex;
    static std::map<std::string, objc::ObjectRef> shared;
    if (auto failure = core_simulator_failure()) return *failure;
    if (auto text = faults().shared_context_error) return error::Error(*text);
    auto* dir = args[0].get<std::string>();
    if (!dir) return error::Error("sharedServiceContextForDeveloperDir:error: needs a developer directory");
    std::lock_guard lock(mutex);
    // Indexing inserts a null entry for a new directory, which is filled at once under the same
    // lock. Two threads asking together thus get the same context.
    auto& context = shared[*dir];
    if (!context) {
      // The class is found by name, which works because this function registers it at its end,
      // before the method can be called.
      context = objc::class_registry().lookup("SimServiceContext")->alloc();
      context->define_value("developerDir", *dir);
    }
    return Value(context);
  });
  c->method("initWithDeveloperDir:connectionType:error:", [](Object& self, const Args& args) -> Reply {
    if (auto failure = core_simulator_failure()) return *failure;
    if (auto text = faults().context_creation_error) {
      // An empty fault text means nil without an error, the case a caller that checks only the
      // error would miss.
      if (text->empty()) return Value();
      return error::Error(*text);
    }
    auto* dir = args[0].get<std::string>();
    if (!dir) return error::Error("initWithDeveloperDir:connectionType:error: needs a developer directory");
    self.define_value("developerDir", *dir);
    return Value(self.shared_from_this());
  });
  c->method("defaultDeviceSetWithError:", [](Object&, const Args&) -> Reply {
    if (auto failure = core_simulator_failure()) return *failure;
    // Again nil without an error, so callers have to check the returned object too.
    if (faults().no_device_set) return Value();
    return Value(device_set_class()->alloc());
  });
  objc::class_registry().add(c);
}

}  // namespace

objc::ObjectRef device_object_for(const std::string& udid) {
  // One object per device for the process, as CoreSimulator keeps its device objects.
  static std::mutex mutex;
  static std::map<std::string, objc::ObjectRef> devices;
  std::lock_guard lock(mutex);
  // Keyed by the udid text as given. The map keeps each object for the life of the process, so its
  // identity stays stable across lists and lookups.
  auto& device = devices[udid];
  if (!device) {
    device = device_class()->alloc();
    device->set_backing(std::make_shared<DeviceBacking>(DeviceBacking{udid}));
  }
  return device;
}

// Gives an empty string for a null reference or an object that has no device behind it.
std::string udid_of(const objc::ObjectRef& device) {
  auto backing = device ? device->backing<DeviceBacking>() : nullptr;
  return backing ? backing->udid : std::string();
}

void register_core_simulator() {
  register_service_context();
  // Called for its effect: the first call builds the class and registers it, and so does the next
  // line for the device set. The runtime, device type, UUID and set classes register themselves at
  // first use.
  device_class();
  device_set_class();
}

}  // namespace kelmora::platform::coresim::detail
