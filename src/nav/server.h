// The navigation server: the one owner of the navigation database for the
// handler. It has no database until `initialize` opens one.
#pragma once

#include <memory>
#include <mutex>

#include "core/error.h"
#include "nav/store.h"

namespace quillmar::nav {

// "sql: connection is already closed": every navigation operation without a
// database.
const core::Error& ErrNoDatabase();

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool HasStore() const;
  std::shared_ptr<Store> store() const;
  // Installs the opened store, closing a previously installed one.
  void SetStore(std::shared_ptr<Store> store);
  // Closes the database if one is open.
  core::Status Close();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;
};

}  // namespace quillmar::nav
