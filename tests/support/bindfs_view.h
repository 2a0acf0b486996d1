#pragma once
// A FUSE view of a folder (bindfs, as Debian packages it): what a vault's
// storage on a FUSE mount sees. FUSE passes a file's flush on to its
// server, but answers a folder's flush and a flush of the whole file
// system itself. The destructor unmounts it, which ends its server. Needs
// root, /dev/fuse and bindfs; reason() says which is missing.

#include <string>

namespace vault_test {

class BindfsView {
 public:
  // Shows `folder` at `mountPoint` (made when missing), with the FUSE
  // mount options `options` where given ("attr_timeout=0": every look asks
  // the server).
  BindfsView(const std::string& folder, std::string mountPoint, const std::string& options = std::string());
  ~BindfsView();
  BindfsView(const BindfsView&) = delete;
  BindfsView& operator=(const BindfsView&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  // Unmounts it (its server ends); true when it is gone.
  bool unmount();
  // Kills its server (SIGKILL), as a crash does, and waits until the view
  // answers every call with ENOTCONN; it stays mounted until unmount().
  // False when its server cannot be found or the view does not answer so.
  bool killServer();

 private:
  std::string mountPoint_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace vault_test
