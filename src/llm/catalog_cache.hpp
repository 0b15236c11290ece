#pragma once
// The model catalogues fetched so far, shared by the model listings.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "llm/model_list.hpp"

namespace nelvo::llm {

// The last non-empty listing per provider id (as requested, byte for byte) and
// the ids whose refresh runs; one lock guards both.
struct ModelCatalogCache {
  std::mutex lock;
  std::map<std::string, std::vector<ModelGroup>> model_catalogs;
  std::set<std::string> catalog_refreshes_in_flight;
  std::condition_variable refresh_ended;  // notified as each refresh ends
};

}  // namespace nelvo::llm
