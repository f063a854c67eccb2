#include "nav/server.h"

#include "core/sqlite.h"

namespace quillmar::nav {

const core::Error& ErrNoDatabase() { return sqlite::ErrConnDone(); }

bool Server::HasStore() const {
  std::lock_guard lk(mu_);
  return store_ != nullptr;
}

std::shared_ptr<Store> Server::store() const {
  std::lock_guard lk(mu_);
  return store_;
}

void Server::SetStore(std::shared_ptr<Store> store) {
  std::shared_ptr<Store> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(store_);
    store_ = std::move(store);
  }
  if (old) (void)old->Close();
}

core::Status Server::Close() {
  std::shared_ptr<Store> s;
  {
    std::lock_guard lk(mu_);
    s = std::move(store_);
  }
  if (s) return s->Close();
  return {};
}

}  // namespace quillmar::nav
