/*
 * Keeps the registered collectors and runs them for each gather. Register checks all declared
 * descriptors, against earlier registrations and against each other, before it changes any member,
 * so a refused collector leaves nothing behind. Gather holds the lock only while it copies the
 * list; a slow collector therefore does not block Register, and the copied shared pointers keep
 * the collectors alive meanwhile.
 */
#include "platform/prom/registry.hpp"

#include <algorithm>

#include "pkg/utils/quote.hpp"
#include "platform/prom/format.hpp"
#include "platform/prom/gather.hpp"

namespace mailgauge::prom {
namespace {

// Help text and sorted label names: what must agree between descriptors of a name.
std::string dimensions(const Desc& d) {
  // Sorted so that label order does not count: {b, a} and {a, b} with the same help give equal
  // text.
  std::vector<std::string> labels = d.VariableLabels();
  std::sort(labels.begin(), labels.end());
  std::string out = d.Help();
  for (const auto& l : labels) {
    // This byte never occurs in valid UTF-8, so help "a" with label "bc" cannot read the same as
    // help "ab" with label "c".
    out += '\xff';
    out += l;
  }
  return out;
}

}  // namespace

utils::Status Registry::Register(std::shared_ptr<Collector> collector, const std::vector<Desc>& declared) {
  if (!collector) return utils::Error("cannot register a null collector");

  std::lock_guard lock(mu_);
  std::set<std::string> names;
  std::map<std::string, std::string> new_dims;
  bool seen_before = false;
  std::string duplicate_desc;
  for (const Desc& d : declared) {
    if (d.Err()) return utils::Error("descriptor " + detail::DescString(d) + " is invalid: " + d.Err()->Text());
    if (desc_names_.contains(d.FqName())) {
      // Only noted for now, because a repeat of a whole collector has its own error further down.
      // After one collector declared a and b, declaring both again gives that error, while a and c
      // gives this one.
      seen_before = true;
      duplicate_desc = "descriptor " + detail::DescString(d) +
                       " already exists with the same fully-qualified name and const label values";
    }
    names.insert(d.FqName());  // a repeat within one collector is harmless
    const std::string dims = dimensions(d);
    if (auto it = dims_by_name_.find(d.FqName()); it != dims_by_name_.end()) {
      if (it->second != dims) {
        return utils::Error("a previously registered descriptor with the same fully-qualified name as " +
                            detail::DescString(d) + " has different label names or a different help string");
      }
      continue;
    }
    if (auto [it, added] = new_dims.emplace(d.FqName(), dims); !added && it->second != dims) {
      return utils::Error(
          "descriptors reported by collector have inconsistent label names or help strings for the same "
          "fully-qualified name, offending descriptor: " +
          detail::DescString(d));
    }
  }
  // Returns before an id is built; otherwise a second collector without descriptors would clash
  // with the first on the empty id.
  if (names.empty()) {
    collectors_.push_back(std::move(collector));
    return utils::Ok();
  }
  // The set is sorted, so declaring b, a or a, b gives the same id, "a\nb\n". A valid metric name
  // holds no newline, which keeps the joined names apart.
  std::string id;
  for (const auto& n : names) {
    id += n;
    id += '\n';
  }
  if (collector_ids_.contains(id)) return utils::Error("duplicate metrics collector registration attempted");
  if (seen_before) return utils::Error(duplicate_desc);
  collector_ids_.insert(std::move(id));
  desc_names_.insert(names.begin(), names.end());
  // new_dims holds only names that dims_by_name_ lacked, so the merge moves every entry.
  dims_by_name_.merge(new_dims);
  collectors_.push_back(std::move(collector));
  return utils::Ok();
}

std::unique_ptr<Gathered> Registry::Gather(std::optional<std::chrono::steady_clock::time_point> deadline,
                                           GatherGrowth growth) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  // Collecting on the calling thread, one collector after another, keeps the order
  // of arrival, which the error list reports in.
  GatherSink sink(deadline, std::move(growth));
  for (const auto& c : collectors) c->Collect(sink);
  return sink.Finish();
}

}  // namespace mailgauge::prom
