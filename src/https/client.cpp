// The HTTPS client's front: building a client, and handing a call to its strand and its
// cancellation after it.
#include "https/client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <optional>
#include <string>

#include "https/policy.hpp"
#include "https/transfer.hpp"

namespace zelk::https {

namespace asio = boost::asio;

namespace {

// Initialises libcurl for the process, with OpenSSL as its TLS library, and tells what it
// lacks of what the client needs: nothing, or the start-up diagnostic.
std::optional<std::string> ready_libcurl() {
  // Picks OpenSSL in a build with several TLS libraries. Its refusal (no OpenSSL among them,
  // or a choice already made) needs no look of its own: the TLS library named by the version
  // check below is the one in use.
  (void)curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::string("libcurl cannot be initialised");
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info) return std::string("libcurl does not describe itself");
  auto lacks = detail::library_shortfalls(*info);
  if (lacks.empty()) return std::nullopt;
  std::string message = "the libcurl in use lacks what the HTTPS client needs: ";
  for (std::size_t i = 0; i < lacks.size(); ++i) message += (i ? "; " : "") + lacks[i];
  return message;
}

}  // namespace

Client::Client(asio::any_io_executor ex, const Settings& settings)
    : executor_(std::move(ex)),
      total_timeout_(settings.total_timeout),
      has_origin_(detail::parse_origin(settings.origin).has_value()),
      origin_(std::make_unique<const detail::ConfiguredOrigin>(settings.origin)) {}

Client::~Client() = default;

Expected<std::shared_ptr<Client>, std::string> Client::create(asio::any_io_executor ex,
                                                              Settings settings) {
  // Once per process, before any client runs: a library without what the client relies on
  // would run weaker transfers than the ones written here.
  static const std::optional<std::string> unfit = ready_libcurl();
  if (unfit) return Unexpected{*unfit};
  if (!settings.extra_ca_pem.empty() &&
      detail::add_pem_certificates(nullptr, settings.extra_ca_pem) == 0) {
    return Unexpected{std::string("https client: the extra CA certificates hold no certificate")};
  }
  std::shared_ptr<Client> client(new Client(ex, settings));
  client->impl_ = std::make_unique<Impl>(std::move(ex), std::move(settings));
  if (auto error = client->impl_->loop.open(client)) return Unexpected{std::move(*error)};
  if (!client->impl_->open_share()) {
    return Unexpected{std::string("https client: libcurl cannot make its share handle")};
  }
  if (!client->impl_->probe()) {
    return Unexpected{std::string("the libcurl in use refuses an option every transfer needs")};
  }
  return client;
}

// Runs on the caller's thread. The request is checked here; everything else happens on the
// client's strand, which the call reaches by dispatch (inline when the caller is already on it).
void Client::start(Request request, asio::any_io_executor ex, Handler handler) {
  auto caller = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
  auto origin = policy::check(request, origin_.get());
  if (!origin) {
    asio::post(caller, [h = std::move(handler)]() mutable {
      std::move(h)(Fetched(Unexpected{std::string(detail::builder_error)}));
    });
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->id = next_id_.fetch_add(1, std::memory_order_relaxed);
  t->request = std::move(request);
  if (!has_origin_) t->first_origin = *origin;
  t->origin = std::move(*origin);
  if (total_timeout_.count() > 0) t->deadline = std::chrono::steady_clock::now() + total_timeout_;
  t->caller = std::move(caller);
  auto slot = asio::get_associated_cancellation_slot(handler);
  t->owner = impl_.get();
  // A hang-up, signalled on the caller's thread, reaches the transfer through the strand.
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id = t->id](asio::cancellation_type) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->impl_->loop.strand(), [self, id] { self->impl_->cancel(id); });
    });
  }
  t->handler.emplace(std::move(handler));
  asio::dispatch(impl_->loop.strand(), [self = shared_from_this(), t = std::move(t)]() mutable {
    self->impl_->start(std::move(t));
  });
}

}  // namespace zelk::https
