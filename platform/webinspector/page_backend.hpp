#pragma once
// The inspector backend of an inspectable page: answers inspector protocol messages (JSON
// texts) from the page's title, URL and document (page_document.hpp). A page is a target of
// its own: the first message of a new inspector session announces it, and messages wrapped in
// Target.sendMessageToTarget are answered wrapped in Target.dispatchMessageFromTarget. What it
// serves:
//   Runtime.evaluate (script_eval.hpp, over the page's properties: document.title, document.URL,
//     location.href, document.readyState, document.body.textContent/innerText/innerHTML,
//     document.documentElement.outerHTML; "window." in front is the same), Runtime.enable (also
//     announces the page's execution context), Page.getResourceTree, DOM.getDocument,
//     DOM.requestChildNodes, DOM.getOuterHTML, DOM.querySelector, and enable/disable of
//     Inspector, Runtime, Page, DOM and Console (no state: always {}).
// Anything else is answered with the protocol's method-not-found error carrying its id.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webinspector/inspectable.hpp"

namespace kelmora::platform::webinspector {

//! The target id of page `page_id`: "page-<page_id>".
std::string page_target_id(std::uint64_t page_id);

//! The first message a page sends to an inspector that attaches: Target.targetCreated.
std::string target_created_message(std::uint64_t page_id);

//! The messages the page sends in answer to one inspector message, in order (events first,
//! then the reply).
std::vector<std::string> answer_inspector_message(const InspectablePage& page, std::uint64_t page_id,
                                                  std::string_view message);

}  // namespace kelmora::platform::webinspector
