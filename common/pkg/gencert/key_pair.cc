#include "common/pkg/gencert/key_pair.h"

#include "common/pkg/util/tls.h"
#include "platform/fs/path.h"

namespace nuvra::gencert {

namespace {

fs::Fs& OrOs(fs::Fs* fsys) { return fsys != nullptr ? *fsys : fs::Os(); }

// Writes one file in place. Key material is never written into a file that
// others can read: an existing key file is narrowed to 0600 first, and the
// mode is set again afterwards for a file the umask created narrower.
Status saveData(fs::Fs& fsys, std::string_view path, std::string_view data, bool secret) {
  if (!secret) return fsys.WriteFile(path, data, 0666);
  if (auto info = fsys.Stat(path); info && info->IsRegular()) {
    if (auto st = fsys.Chmod(path, 0600); !st) return st;
  }
  if (auto st = fsys.WriteFile(path, data, 0600); !st) return st;
  return fsys.Chmod(path, 0600);
}

}  // namespace

Value KeyPair::ToValue() const {
  Value v = Value::MakeMap();
  v["name"] = Name;
  v["priv"] = Priv;
  v["cert"] = Cert;
  return v;
}

Result<KeyPair> KeyPair::FromValue(const Value& v) {
  if (!v.IsMap()) {
    return std::unexpected(Error("cannot decode " + v.TypeName() + " into a key pair"));
  }
  KeyPair kp;
  for (auto [key, field] :
       {std::pair{"name", &kp.Name}, std::pair{"priv", &kp.Priv}, std::pair{"cert", &kp.Cert}}) {
    const Value* f = v.Find(key);
    if (f == nullptr || f->IsNull()) continue;
    if (!f->IsString()) {
      return std::unexpected(
          Error(std::string("cannot decode ") + f->TypeName() + " into the key pair field " + key));
    }
    *field = f->AsString();
  }
  return kp;
}

Status KeyPair::SaveToDir(std::string_view dir, fs::Fs* fsys) const {
  if (!fs::IsPlainFileName(Name)) {
    return std::unexpected(Error("invalid key pair name " + Name, ErrorKind::kInvalid));
  }
  fs::Fs& f = OrOs(fsys);
  const std::string d = fs::Clean(dir) + "/";
  if (auto st = f.MkdirAll(d, 0750); !st) return st;
  return SaveToFiles(d + Name + ".key", d + Name + ".crt", &f);
}

Status KeyPair::SaveToFiles(std::string_view keyPath, std::string_view certPath,
                            fs::Fs* fsys) const {
  fs::Fs& f = OrOs(fsys);
  if (auto st = saveData(f, keyPath, Priv, true); !st) return st;
  return saveData(f, certPath, Cert, false);
}

std::string EncodeRSAPrivateKeyPEM(EVP_PKEY* key) {
  // For an RSA key the library's own form is PKCS #1.
  return util::EncodePEM("RSA PRIVATE KEY", util::ToDER<EVP_PKEY>(key, i2d_PrivateKey));
}

std::string EncodePublicKeyPEM(EVP_PKEY* key) {
  return util::EncodePEM("PUBLIC KEY", util::ToDER<EVP_PKEY>(key, i2d_PUBKEY));
}

Result<LoadedKeyPair> LoadKeyPair(std::string_view dir, std::string_view name, fs::Fs* fsys) {
  fs::Fs& f = OrOs(fsys);
  auto certPem = f.ReadFile(fs::Join(dir, std::string(name) + ".crt"));
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = f.ReadFile(fs::Join(dir, std::string(name) + ".key"));
  if (!keyPem) return std::unexpected(keyPem.error());
  auto parsed = util::X509KeyPair(*certPem, *keyPem);
  if (!parsed) return std::unexpected(parsed.error());
  if (EVP_PKEY_get_base_id(parsed->Key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(Error(kNotRSA));
  }
  LoadedKeyPair out;
  out.Pair.Name = std::string(name);
  out.Pair.Cert =
      util::EncodePEM("CERTIFICATE", util::ToDER<X509>(parsed->Chain.front().get(), i2d_X509));
  out.Pair.Priv = EncodeRSAPrivateKeyPEM(parsed->Key.get());
  out.Cert = std::move(parsed->Chain.front());
  out.Key = std::move(parsed->Key);
  return out;
}

}  // namespace nuvra::gencert
