/*
 * Describes the catalogue once as a resource row; findApplication() lists everything at that row's
 * path and leaves matching the word to the row's own lookup.
 */
#include "cmd/catalog.hpp"

namespace vorn::cmd {

const resource& catalogRow() {
  static const resource row = [] {
    resource r;
    r.use = "stacks";
    r.singular = "application";
    r.plural = "catalog";
    r.path = "/systems/stacks";
    r.idField = "appid";
    r.nameField = "name";
    return r;
  }();
  return row;
}

Result<api::json> findApplication(api::Client& c, const ContextPtr& ctx, const std::string& word) {
  VORN_ASSIGN(Records apps, c.List(ctx, catalogRow().path));
  return catalogRow().find(apps, word);
}

}  // namespace vorn::cmd
