// SPDX-License-Identifier: MIT
// Detect and DetectMany over a list of protocols, open to tests that bring
// their own protocols.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine.h"
#include "internal/protocol.h"
#include "statprobe/api/detection.h"
#include "statprobe/asio.h"

namespace statprobe {

// The protocols Detect tries: the usual ones of the registry (registry.h),
// in registry order (the order that breaks ties of priority).
std::span<const internal::Protocol* const> queryProtocols();

// The protocols of a run: with no names, the given ones ranked by priority;
// otherwise those named, highest priority first. An unknown name is an
// error: `unknown protocol "NAME"`.
Result<internal::ProtocolSet> chooseProtocols(std::span<const internal::Protocol* const> available,
                                              std::span<const std::string> names);

// The protocols a many-servers run chooses among: with no names the usual
// ones, else every protocol of the registry (the others are tried only
// when named).
std::span<const internal::Protocol* const> protocolsAvailable(std::span<const std::string> names);

// The protocols of a many-servers run: with no names the usual ones by
// priority, else those named among every protocol of the registry, highest
// priority first.
Result<internal::ProtocolSet> protocolsNamed(std::span<const std::string> names);

// A detection's settings in the many-servers path (DetectMany, the batch
// command, the exporter): the options' limits and choices, and replies read
// as the game reads them.
internal::DetectSettings manySettingsOf(const ManyOptions& options);

// One attempt per protocol, side by side on one loop on the calling thread;
// the first success by priority, highest first and list order among equals,
// else the error of the first entry in that order. A local failure that
// could have changed the answer is the answer's error. An empty list answers
// an empty Detection. Returns once every attempt has ended.
Result<Detection> query(const Request& request, std::span<const internal::Protocol* const> chosenProtocols);

// DetectMany over the given protocols (options.Protocols chooses among them).
Result<void> queryMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                       std::span<const internal::Protocol* const> chosenProtocols);

namespace detail {

// async_detect with a Request, and async_detect_many, over the given
// protocols: what query and queryMany run on a loop of their own.
std::shared_ptr<Control> startQuery(const boost::asio::any_io_executor& executor, Request request,
                                    std::span<const internal::Protocol* const> chosenProtocols,
                                    std::unique_ptr<Completion<Result<Detection>>> done);
std::shared_ptr<Control> startManyOver(const boost::asio::any_io_executor& executor, TargetSource next,
                                       OutcomeSink done, ManyOptions options,
                                       std::span<const internal::Protocol* const> available,
                                       std::unique_ptr<Completion<Result<void>>> ended);

}  // namespace detail

}  // namespace statprobe
