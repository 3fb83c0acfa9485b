// The nodes waiting on one TCP port of the virtual modem form a hunt group:
// they share one listening socket (passed from node to node over a Unix
// socket), so a connection waits in one queue until some node takes it and
// none is lost when a node goes.  A node that has a call, rings or is busied
// out hands a new connection to an idle node, or the caller is told that all
// lines are busy.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vel::plat {

class THuntGroup {
public:
  // Joins the group of host:port: takes the listening socket from a member or,
  // when there is none, opens it.  Throws EComPortError.
  THuntGroup(const std::string& host, int port);
  ~THuntGroup();
  THuntGroup(const THuntGroup&) = delete;
  THuntGroup& operator=(const THuntGroup&) = delete;

  int ListenFd() const { return listen_fd_; }
  // Readable when another member has a request.
  int RequestFd() const { return slot_fd_; }

  // Decides on a connection another member offers: take(-1) asks whether the
  // node would take one now, take(fd) then gives it the descriptor, which is
  // its own from then on.
  using TTakeCall = std::function<bool(int fd)>;
  // Answers the requests waiting on RequestFd (never blocks long).
  void ServeRequests(const TTakeCall& take);
  // Offers a connection to the other members in turn, from a thread of its
  // own, so that the node's line is not held while they answer (one that is
  // stopped takes its whole wait); a caller none takes hears that all lines
  // are busy.  The descriptor is the offer's from now on.  The group waits
  // for its offers when it ends.
  void PassOn(int fd);
  // Leaves the group: no more hand-offs reach this node.
  void Leave();

private:
  std::string SlotName(int slot) const;
  int ConnectSlot(int slot) const;
  int FetchListener() const;
  void BindSlot();
  void ServeOne(int conn, const TTakeCall& take);
  // Offers fd to every member but own_slot; true when one took it.
  bool Offer(int fd, int own_slot) const;
  void JoinOffers(bool all);

  struct TOffer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<TOffer> offers_;

  std::string host_;
  int port_;
  int listen_fd_ = -1;
  int slot_fd_ = -1;
  int slot_ = -1;
};

// Writes the line that all lines are busy and closes the connection.
void RefuseCall(int fd);

} // namespace vel::plat
