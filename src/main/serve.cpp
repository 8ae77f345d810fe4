/*
 * Carries one service from creation to its end and returns the first error.
 */
#include "main/serve.hpp"

#include "main/service.hpp"

namespace kelmora::main {

error::Status serve(const ServeOptions& options) {
  auto service = Service::create(options);
  if (!service.ok()) return std::move(service).error();
  // An error here destroys the bound but unstarted service.
  if (options.on_listening) KELMORA_TRY(options.on_listening());
  (*service)->start();
  return (*service)->run_until_stopped();
}

}  // namespace kelmora::main
