// Keys of the right form for the tests that hand them to the real wg or parse
// them as the console does: five public keys, a preshared key, and a server's
// private key with the public key that belongs to it.
#pragma once

namespace testing_host::keys {

inline constexpr char kKey1[] = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
inline constexpr char kKey2[] = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";
inline constexpr char kKey3[] = "gN65BkIKy1eCE9pP1wdc8ROUtkHLF2PfAqYdyYBz6EA=";
inline constexpr char kKey4[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
inline constexpr char kKey5[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
inline constexpr const char* kKeys[] = {kKey1, kKey2, kKey3, kKey4, kKey5};
inline constexpr char kPresharedKey[] = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
inline constexpr char kServerPrivateKey[] = "YF2nJr/eZa0FiuhB8kZic8Y0kKA8EzpiF7XFfdxIvEI=";
inline constexpr char kServerPublicKey[] = "FI8Z7g+jIlw+FwerM4oigRFTvTv5hOpGSYZjHT0oDRs=";

}  // namespace testing_host::keys
