/*
 * Builds the inspector's view of a device from the core's running apps and its foreground. Each
 * app's element tree is flattened into pages, one per web view; the browser has no such tree, so
 * its entry is put together by hand and goes last.
 */
#include "platform/devicehost/inspectables.hpp"

#include "platform/devicehost/device_apps.hpp"

namespace kelmora::platform::devicehost {
namespace {

// Goes depth first, a parent's page before its children's. Hidden elements count too. A web view
// `w` on screen `main` gets the page id `main/w`.
void collect_pages(const std::string& screen, const std::vector<Element>& elements,
                   std::vector<webinspector::InspectablePage>& out) {
  for (const auto& element : elements) {
    if (element.web_view) {
      const WebView& view = *element.web_view;
      out.push_back({screen + "/" + element.id, view.title, view.url, view.content});
    }
    collect_pages(screen, element.children, out);
  }
}

}  // namespace

std::vector<webinspector::InspectableApplication> inspectable_applications(const DeviceCore& core, long host_pid) {
  std::vector<webinspector::InspectableApplication> out;
  for (const auto& app : core.running_apps()) {
    webinspector::InspectableApplication entry{app.pid, app.name, app.bundle_id, app.front};
    // An app without elements is still listed, with no pages.
    if (app.elements) collect_pages(app.screen, *app.elements, entry.pages);
    out.push_back(std::move(entry));
  }
  const auto& front = core.scene().foreground;
  if (front && front->kind == "browser") {
    webinspector::InspectableApplication browser{host_pid, "Safari", apps::kBrowserBundleId, true};
    // A page without a document title shows its address as its title.
    if (!front->url.empty()) browser.pages.push_back({"browser", front->url, front->url});
    out.push_back(std::move(browser));
  }
  return out;
}

}  // namespace kelmora::platform::devicehost
