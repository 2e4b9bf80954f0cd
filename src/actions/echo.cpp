/*
 * Serves the version as a JSON text that is built on the first call and reused by later ones.
 */
#include "src/actions/echo.hpp"

#include <string>

#include "src/model/wire.hpp"
#include "tessamoor/settings.hpp"

namespace portwick::actions {

web::Response echo(std::shared_ptr<const model::AppState>) {
  static const std::string body =
      model::to_json(model::EchoResponse{std::string(tessamoor::settings::version)});
  return web::Response::json(200, body);
}

}  // namespace portwick::actions
