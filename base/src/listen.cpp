/*
 * Opens a listening TCP acceptor in one call, and turns socket errors into text and into the
 * program's own error codes.
 */
#include "yol/base/listen.hpp"

#include "yol/base/encoding.hpp"
#include "yol/base/system_text.hpp"

namespace yol {

asio::error_code listen_on(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at, ReuseAddress reuse) {
    asio::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    ec.clear();
    acceptor.open(at.protocol(), ec);
    // The option has to be set between open and bind, because bind is what consults it.
    if (!ec && reuse == ReuseAddress::Yes) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // The close gets its own error object, so the caller receives the failure that led here.
        asio::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

std::string socket_error_text(const asio::error_code& ec) {
    // Only system-category values are OS numbers; other categories number and word their errors
    // themselves.
    if (ec.category() == asio::system_category())
        return system_error_message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

ErrorCode socket_error_code(const asio::error_code& ec) {
    if (ec == asio::error::connection_refused) return ErrorCode::Refused;
    if (ec == asio::error::timed_out) return ErrorCode::Timeout;
    return ErrorCode::Io;
}

}  // namespace yol
