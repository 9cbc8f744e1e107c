/*
 * Bounds the handshakes in progress by total, by source and by age. Entries stay in order of
 * arrival, so the oldest is at the front. Only tickets are tracked here: admit and expire return
 * those that lost their place, and ending their sessions is left to the caller.
 */
#include "sync/handshake_admission.h"

#include "base/hex.h"

#include <algorithm>

namespace tarnu {

std::vector<HandshakeAdmission::Ticket> HandshakeAdmission::admit(
    Ticket ticket, std::string source, Clock::time_point now)
{
    std::vector<Ticket> dropped;
    auto drop = [&](auto position) {
        dropped.push_back(position->ticket);
        m_entries.erase(position);
    };
    auto same_source = [&](Entry const& entry) { return entry.source == source; };
    auto held = static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(), same_source));
    // A newcomer is always let in, at the cost of at most one older entry; a bound of 0 acts as 1.
    // With total 3, two per source and entries B1, A2, A3, a new one from A drops 2, while one
    // from C drops 1.
    if (held >= std::max<std::size_t>(m_bounds.per_source, 1))
        drop(std::find_if(m_entries.begin(), m_entries.end(), same_source));
    else if (m_entries.size() >= std::max<std::size_t>(m_bounds.total, 1))
        drop(m_entries.begin());
    m_entries.push_back({ ticket, std::move(source), now });
    return dropped;
}

std::vector<HandshakeAdmission::Ticket> HandshakeAdmission::expire(Clock::time_point now)
{
    std::vector<Ticket> expired;
    // Finds the first entry still in time; all before it are late. This relies on the times passed
    // to admit never going backwards. An age equal to the deadline is late.
    auto late = std::find_if(m_entries.begin(), m_entries.end(),
        [&](Entry const& entry) { return now - entry.started < m_bounds.deadline; });
    for (auto entry = m_entries.begin(); entry != late; ++entry)
        expired.push_back(entry->ticket);
    m_entries.erase(m_entries.begin(), late);
    return expired;
}

void HandshakeAdmission::finish(Ticket ticket)
{
    std::erase_if(m_entries, [&](Entry const& entry) { return entry.ticket == ticket; });
}

std::string handshake_source(ByteView address)
{
    constexpr std::uint8_t V4_MAPPED[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    // An IPv4 peer seen through an IPv6 socket is reduced to its last four bytes, so both forms
    // count as one source.
    if (address.size() == 16 && std::equal(std::begin(V4_MAPPED), std::end(V4_MAPPED), address.begin()))
        address = address.subspan(12);
    if (address.size() == 4)
        return std::to_string(address[0]) + '.' + std::to_string(address[1]) + '.' + std::to_string(address[2]) + '.'
            + std::to_string(address[3]);
    // One host can commonly use a whole /64, so its addresses share a single allowance.
    if (address.size() == 16)
        return encode_hex(address.first(8)) + "::/64";
    // Addresses of any other length share one source, and so one allowance.
    return "?";
}

}
