// Reading an address written in a policy the way the server would show it.
#pragma once

#include <string>
#include <string_view>

namespace qel::checker {

// What a text compared with a peer's address says about itself.
struct AddressText {
  enum class Form {
    Shown,         // exactly as the server shows a peer's address
    OtherForm,     // an address, written otherwise than the server shows it
    Prefix,        // an address with a prefix length ("10.0.0.0/8")
    NotAnAddress,  // neither
  };
  Form form = Form::NotAnAddress;
  // For OtherForm and Prefix: the address as the server shows it (for a
  // prefix, its address part; empty when that part is not an address).
  std::string shown;
  // Why an OtherForm text differs, in a few words ("brackets", "a zone", ...).
  std::string_view difference;
  bool linkLocal = false;  // in fe80::/10
  // Where an IPv6 address carries an IPv4 one ("NAT64", "6to4",
  // "IPv4-compatible"); empty when it does not.
  std::string_view embedsIpv4;
};

AddressText ReadAddressText(std::string_view text);

}  // namespace qel::checker
