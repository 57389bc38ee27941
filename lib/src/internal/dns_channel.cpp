// SPDX-License-Identifier: MIT
// How: a Link reads with one asynchronous receive at a time and then drains
// what else has come without waiting; a socket's generation tells the
// handlers of a socket closed meanwhile that they have nothing to do. The
// places of the pacing are kept in the order they were taken, which is
// also the order they end, so one timer on the first one lets the line move.
#include "internal/dns_channel.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "internal/budget.h"
#include "internal/endpoint.h"
#include "internal/text.h"

namespace statprobe::internal::dns {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

Error outOfMemory() { return Error::Local("out of memory"); }

uint64_t splitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void Question::noteSent(Clock::time_point now) {
  if (sent == 0) firstSent = now;
  ++sent;
  nextTry = sent < tries ? Budget::TryAt(firstSent, end, sent, tries) : Clock::time_point::max();
}

// --- Question ----------------------------------------------------------------

Question::~Question() { detach(); }

void Question::detach() noexcept {
  if (link) {
    const auto held = std::move(link);
    held->leave(*this);
  }
  if (tcp) {
    tcp->question = nullptr;
    boost::system::error_code ignored;
    tcp->socket.close(ignored);
    tcp.reset();
  }
}

// --- TcpTalk -----------------------------------------------------------------

TcpTalk::TcpTalk(std::shared_ptr<Link> server, Question& asked)
    : link(std::move(server)), socket(link->executor()), question(&asked) {}

TcpTalk::~TcpTalk() {
  if (counted) --link->tcpSockets;
}

// --- Link --------------------------------------------------------------------

Link::Link(asio::any_io_executor executor, udp::endpoint server)
    : executor_(std::move(executor)), server_(std::move(server)), socket_(executor_), pace_(executor_),
      buffer_(65536) {
  idState_ = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ reinterpret_cast<std::uintptr_t>(this);
}

std::optional<Error> Link::open() {
  boost::system::error_code error;
  socket_.open(server_.protocol(), error);
  if (error) {
    if (isShortage(error.value())) return Error::Local(systemReason(error.value()));
    return Error(std::string(kTemporaryFailure));
  }
  // The one socket to a server takes the answers of every lookup in flight.
  makeReceiveRoom(socket_.native_handle());
  socket_.non_blocking(true, error);
  if (!error) socket_.connect(server_, error);
  if (error) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    return Error(std::string(kTemporaryFailure));
  }
  ++generation_;
  receive();
  return std::nullopt;
}

std::optional<Error> Link::enter(Question& question) {
  if (closed_) return Error(std::string(kResolverClosed));
  if (!socket_.is_open()) {
    if (auto failed = open()) return failed;
  }
  question.link = shared_from_this();
  if (waiting_.empty() && hasRoom(Clock::now())) {
    place(question);
  } else {
    waiting_.push_back(&question);
    question.state = Question::State::Waiting;
    armPace();
  }
  return std::nullopt;
}

void Link::place(Question& question) {
  do {
    question.id = static_cast<uint16_t>(splitMix(idState_));
  } while (out_.count(question.id) != 0);
  out_.emplace(question.id, &question);
  question.state = Question::State::Out;
  question.encode();
  send(question);
}

void Link::resend(Question& question) noexcept {
  if (question.link.get() != this || question.state != Question::State::Out) return;
  send(question);
}

void Link::send(Question& question) noexcept {
  const auto now = Clock::now();
  try {
    take(question, now);
  } catch (const std::bad_alloc&) {
    // Sent without holding a place: pacing is a courtesy to the server.
  }
  question.noteSent(now);
  boost::system::error_code error;
  socket_.send(asio::buffer(question.query), 0, error);
  // A refusal of an earlier datagram is reported by this send, which then
  // sent nothing: send once more, and a new refusal reaches the receive.
  if (error == asio::error::connection_refused) socket_.send(asio::buffer(question.query), 0, error);
  // Otherwise a datagram that did not go out (a full send buffer) is lost
  // like any other, and the next try sends it again.
}

void Link::leave(Question& question) noexcept {
  release(question);
  if (question.state == Question::State::Out) {
    const auto found = out_.find(question.id);
    if (found != out_.end() && found->second == &question) out_.erase(found);
  } else if (question.state == Question::State::Waiting) {
    const auto found = std::find(waiting_.begin(), waiting_.end(), &question);
    if (found != waiting_.end()) waiting_.erase(found);
  }
  if (question.link.get() == this) question.link.reset();
  question.state = Question::State::Unasked;
  admit();
  closeIfIdle();
}

bool Link::hasRoom(Clock::time_point now) noexcept {
  while (!places_.empty() && places_.front().until <= now) {
    places_.front().question->placed = false;
    places_.pop_front();
  }
  // Half the ids free at least, so a fresh one is found in a few draws.
  return places_.size() < kMostOutstanding && out_.size() < kMostIdsInUse;
}

void Link::take(Question& question, Clock::time_point now) {
  release(question);
  places_.push_back({&question, now + kPaceWindow});
  question.placed = true;
}

void Link::release(Question& question) noexcept {
  if (!question.placed) return;
  const auto found =
      std::find_if(places_.begin(), places_.end(), [&](const Place& place) { return place.question == &question; });
  if (found != places_.end()) places_.erase(found);
  question.placed = false;
}

void Link::armPace() {
  if (pacing_ || places_.empty() || waiting_.empty()) return;
  pacing_ = true;
  pace_.expires_at(places_.front().until);
  pace_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->pacing_ = false;
    if (error || self->closed_) return;
    self->admit();
  });
}

void Link::admit() noexcept {
  const auto now = Clock::now();
  while (!closed_ && socket_.is_open() && !waiting_.empty() && hasRoom(now)) {
    Question& next = *waiting_.front();
    waiting_.pop_front();
    try {
      place(next);
    } catch (const std::bad_alloc&) {
      out_.erase(next.id);
      next.state = Question::State::Unasked;
      next.link.reset();
      next.outcome = Question::Outcome::Failed;
      next.error = outOfMemory();
      next.state = Question::State::Settled;
    }
    next.asker->poke();
  }
  try {
    armPace();
  } catch (const std::bad_alloc&) {
    // The next answer lets the next in line out instead.
  }
}

void Link::closeIfIdle() noexcept {
  if (!out_.empty() || !waiting_.empty() || !socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.close(ignored);
  ++generation_;
}

void Link::close() noexcept {
  closed_ = true;
  for (const Place& place : places_) place.question->placed = false;
  places_.clear();
  pace_.cancel();
  for (auto& [id, question] : out_) {
    question->state = Question::State::Unasked;
    question->link.reset();
  }
  for (Question* question : waiting_) {
    question->state = Question::State::Unasked;
    question->link.reset();
  }
  out_.clear();
  waiting_.clear();
  boost::system::error_code ignored;
  socket_.close(ignored);
  ++generation_;
}

void Link::receive() {
  socket_.async_receive(
      asio::buffer(buffer_),
      [self = shared_from_this(), generation = generation_](const boost::system::error_code& error,
                                                            std::size_t length) {
        if (generation != self->generation_ || error == asio::error::operation_aborted) return;
        if (!error) {
          self->onDatagram(length);
          self->drain(generation);
        } else if (error == asio::error::connection_refused) {
          self->onRefused();
        }
        if (generation == self->generation_ && self->socket_.is_open()) self->receive();
      });
}

void Link::drain(uint64_t generation) noexcept {
  for (std::size_t read = 0; read < kMostReadAtOnce; ++read) {
    if (generation != generation_ || !socket_.is_open()) return;
    boost::system::error_code error;
    const std::size_t length = socket_.receive(asio::buffer(buffer_), 0, error);
    if (error == asio::error::connection_refused) {
      onRefused();
      continue;
    }
    if (error) return;  // nothing more has come (would_block), or the socket failed
    onDatagram(length);
  }
}

void Link::onDatagram(std::size_t length) noexcept {
  if (length < 2) return;
  const uint16_t id = static_cast<uint16_t>(buffer_[0] << 8 | buffer_[1]);
  const auto found = out_.find(id);
  if (found == out_.end()) return;
  Question& question = *found->second;
  try {
    Reply reply = readReply(std::span(buffer_.data(), length), id, question.name, question.type);
    if (reply.kind == Reply::Kind::Foreign || reply.kind == Reply::Kind::NotAnAnswer) return;
    question.asker->onReply(question, std::move(reply));
  } catch (const std::bad_alloc&) {
    // Unread, as if lost: the next try may fare better.
  }
}

void Link::onRefused() noexcept {
  // Nothing listens at the server's port: every question out to it fails
  // there.
  std::vector<Question*> refused;
  try {
    for (const auto& [id, question] : out_) refused.push_back(question);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (Question* question : refused) {
    const auto found = out_.find(question->id);
    if (found != out_.end() && found->second == question) question->asker->serverFailed(*question);
  }
}

// --- TCP ---------------------------------------------------------------------

asio::awaitable<void> askOverTcp(std::shared_ptr<TcpTalk> talk) {
  const auto failed = [&] {
    if (talk->question != nullptr) talk->question->asker->serverFailed(*talk->question);
  };
  const udp::endpoint& server = talk->link->server();
  const auto [connected] =
      co_await talk->socket.async_connect(tcp::endpoint(server.address(), server.port()), asio::as_tuple(asio::use_awaitable));
  if (talk->question == nullptr) co_return;
  if (connected) co_return failed();
  Question& asked = *talk->question;
  asked.edns = false;  // TCP carries any size
  asked.encode();
  talk->prefix = {static_cast<uint8_t>(asked.query.size() >> 8), static_cast<uint8_t>(asked.query.size())};
  talk->request = asked.query;
  const std::array<asio::const_buffer, 2> framed = {asio::buffer(talk->prefix), asio::buffer(talk->request)};
  const auto [written, count] =
      co_await asio::async_write(talk->socket, framed, asio::as_tuple(asio::use_awaitable));
  if (talk->question == nullptr) co_return;
  if (written) co_return failed();
  const auto [headed, two] =
      co_await asio::async_read(talk->socket, asio::buffer(talk->prefix), asio::as_tuple(asio::use_awaitable));
  if (talk->question == nullptr) co_return;
  if (headed) co_return failed();
  talk->reply.resize(static_cast<std::size_t>(talk->prefix[0] << 8 | talk->prefix[1]));
  const auto [read, length] =
      co_await asio::async_read(talk->socket, asio::buffer(talk->reply), asio::as_tuple(asio::use_awaitable));
  if (talk->question == nullptr) co_return;
  if (read) co_return failed();
  Question& question = *talk->question;
  Reply reply = readReply(talk->reply, question.id, question.name, question.type);
  // Over TCP the one reply is the answer or a broken one.
  if (reply.kind == Reply::Kind::Foreign || reply.kind == Reply::Kind::Truncated ||
      reply.kind == Reply::Kind::NotAnAnswer) {
    reply.kind = Reply::Kind::Unreadable;
  }
  question.asker->onReply(question, std::move(reply));
}

}  // namespace statprobe::internal::dns
