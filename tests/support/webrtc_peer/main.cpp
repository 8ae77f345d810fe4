// kelmora-webrtc-peer: one scripted WebRTC viewer against a running service; prints its
// report as JSON and exits 0 when every step asked for succeeded.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/webrtc_peer/webrtc_peer.hpp"
#include "text/json.hpp"

namespace {
// SIGTERM ends the receiving early; the report is printed as after a full run.
std::atomic<bool> terminate_requested{false};
extern "C" void request_stop(int) { terminate_requested.store(true); }
}  // namespace

int main(int argc, char** argv) {
  using namespace kelmora::testing::webrtc_peer;
  CLI::App app{"Scripted WebRTC viewer for tests and benchmarks"};
  PeerOptions options;
  std::string video = "h264", offer_file, stream_config;
  std::vector<std::string> headers, messages;
  std::vector<int> pli_after_ms;
  int receive_ms = 3000;
  int latency_ms = -1;
  int drop_key_frames_ms = 0;
  bool print_offer = false, no_candidates = false;
  std::optional<std::string> client_id;
  app.add_option("--base-url", options.base_url, "service URL, http://127.0.0.1:PORT")->required();
  // From the environment too, for a viewer whose command line should not name the device.
  app.add_option("--udid", options.udid, "device id (or KELMORA_PEER_UDID)")->envname("KELMORA_PEER_UDID")->required();
  app.add_option("--video", video, "h264, h264-pt102 or no-h264")->check(CLI::IsMember({"h264", "h264-pt102", "no-h264"}));
  app.add_option("--offer-file", offer_file, "post this SDP text instead of the peer's own offer");
  app.add_option("--client-id", client_id, "clientId of the offer");
  app.add_option("--stream-config", stream_config, "streamConfig of the offer, as JSON");
  app.add_option("--header", headers, "extra request header NAME:VALUE");
  app.add_flag("--no-candidates", no_candidates, "post the offer without candidate lines");
  app.add_option("--turn", options.turn_servers, "TURN server of the peer, turn://user:pass@127.0.0.1:3478");
  app.add_flag("--relay-only", options.relay_only, "only relayed candidates");
  app.add_option("--receive-ms", receive_ms, "how long to receive (SIGTERM ends it sooner)");
  app.add_option("--latency-ms", latency_ms, "the receiving jitter buffer's latency (default: the element's)");
  app.add_option("--stop-after-frames", options.stop_after_frames, "stop once this many frames decoded");
  app.add_flag("--until-closed", options.stop_when_closed, "stop receiving once the service closed the connection");
  app.add_option("--send", messages,
                 "data-channel message LABEL=TEXT, sent once the channels are open (@now-ms@ in TEXT: the time of sending)");
  app.add_option("--pli-after-ms", pli_after_ms, "send a picture-loss indication this long after the first frame");
  app.add_flag("--request-keyframe-on-loss", options.request_keyframe_on_loss,
               "ask for a key frame whenever packets were lost");
  app.add_option("--drop-key-frames-ms", drop_key_frames_ms,
                 "drop the key frames that start to arrive within this long of the first one")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--keep-key-frame-start", options.keep_key_frame_start,
               "of the dropped key frames let the first packet through (incomplete key frames)");
  app.add_flag("--print-offer", print_offer, "print the peer's offer and exit");
  app.add_option("--last-frame", options.last_frame_path, "write the last decoded picture there (size, then I420 planes)");
  CLI11_PARSE(app, argc, argv);

  options.video = video == "h264-pt102" ? VideoOffer::h264_other_pt : video == "no-h264" ? VideoOffer::no_h264 : VideoOffer::h264;
  options.client_id = client_id;
  options.loopback_candidates = !no_candidates;
  options.receive_for = std::chrono::milliseconds(receive_ms);
  options.drop_key_frames_for = std::chrono::milliseconds(drop_key_frames_ms);
  options.stop_requested = &terminate_requested;
  std::signal(SIGTERM, request_stop);
  if (latency_ms >= 0) options.jitter_latency = std::chrono::milliseconds(latency_ms);
  for (int ms : pli_after_ms) options.pli_after.emplace_back(ms);
  for (const auto& header : headers) {
    auto colon = header.find(':');
    if (colon == std::string::npos) {
      std::cerr << "--header needs NAME:VALUE\n";
      return 2;
    }
    options.headers.emplace_back(header.substr(0, colon), header.substr(colon + 1));
  }
  for (const auto& message : messages) {
    auto eq = message.find('=');
    if (eq == std::string::npos) {
      std::cerr << "--send needs LABEL=TEXT\n";
      return 2;
    }
    options.messages.emplace_back(message.substr(0, eq), message.substr(eq + 1));
  }
  if (!stream_config.empty()) {
    auto config = kelmora::json::parse_nlohmann(stream_config, false);
    if (config.is_discarded()) {
      std::cerr << "--stream-config is not JSON\n";
      return 2;
    }
    options.stream_config = config;
  }
  if (!offer_file.empty()) {
    std::ifstream in(offer_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    options.offer_sdp = text.str();
  }
  if (print_offer) {
    std::cout << make_offer(options);
    return 0;
  }
  auto report = run_peer(options);
  std::cout << kelmora::json::dump(report_json(report), kelmora::json::InvalidUtf8::fail, 2) << "\n";
  return report.error.empty() ? 0 : 1;
}
