#pragma once

// Controllers: records whose methods have the form (context, request record) -> Reply<response record>.
// A controller lists its handler methods in `static constexpr auto kHandlers = std::tuple{&C::M, ...}`;
// each request record carries its route in `static constexpr RouteMeta kMeta`, and may declare
// `static constexpr bool kNonBlocking = true` when its handler never blocks (it then runs on the
// I/O thread; see Route::non_blocking), or `static constexpr bool kStreamBody = true` when it reads a
// multipart file as the body arrives (Route::stream_body; its UploadFile is then Streamed).

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/server.h"
#include "platform/http/upload_file.h"
#include "platform/record/record.h"

namespace platform::http {

// What a handler returns: its response record, its error, or both (the envelope shows the record
// beside the error when there is one).
template <class Res>
struct Reply {
  Reply(Res r) : res(std::move(r)) {}          // NOLINT(google-explicit-constructor)
  Reply(base::Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Reply(std::optional<Res> r, base::Error e) : res(std::move(r)), err(std::move(e)) {}
  std::optional<Res> res;
  base::Error err;
};

template <class T>
concept RequestRecord = record::Record<T> && requires {
  { T::kMeta } -> std::convertible_to<RouteMeta>;
};

namespace detail {

// Finds a member by name as sent, then regardless of letter case.
const record::Json* findParam(const record::Json& params, std::string_view name);
// The multipart file of that field name, or nullopt.
base::Result<std::optional<UploadFile>> uploadedFile(Request& r, std::string_view field);

template <class T>
struct IsUpload : std::false_type {};
template <>
struct IsUpload<UploadFile> : std::true_type {};
template <>
struct IsUpload<std::optional<UploadFile>> : std::true_type {};

struct BindVisitor {
  Request* req;
  const record::Json* params;
  base::Error err;

  template <class F>
  void Field(F& f, const record::Meta& m) {
    if (err) return;
    if constexpr (IsUpload<F>::value) {
      auto file = uploadedFile(*req, m.json);
      if (!file) {
        err = file.error();
        return;
      }
      if (file->has_value()) f = std::move(**file);
    } else {
      const record::Json* v = findParam(*params, m.json);
      if (v == nullptr || v->is_null()) return;
      err = record::Decode(*v, f, m.json);
    }
  }
  template <class E>
  void Embed(E& e) {
    E::Fields(e, *this);
  }
};

struct FileProbe {
  bool found = false;
  template <class F>
  void Field(const F&, const record::Meta& m) {
    found = found || m.file || IsUpload<F>::value;
  }
  template <class E>
  void Embed(const E& e) {
    E::Fields(e, *this);
  }
};

template <class C, class Req, class Res>
base::Error bindRoute(RouteGroup& group, C* controller, Reply<Res> (C::*method)(const base::Context&, const Req&)) {
  return bindRouteWith<Req, Res>(group, [controller, method](const base::Context& ctx, const Req& req) {
    return (controller->*method)(ctx, req);
  });
}
template <class C, class Req, class Res>
base::Error bindRoute(RouteGroup& group, C* controller,
                      Reply<Res> (C::*method)(const base::Context&, const Req&) const) {
  return bindRouteWith<Req, Res>(group, [controller, method](const base::Context& ctx, const Req& req) {
    return (controller->*method)(ctx, req);
  });
}

}  // namespace detail

// Fills a request record from the request's parameters and uploaded files.
template <record::Record Req>
base::Error BindRequest(Request& r, Req& out) {
  auto params = r.Params();
  if (!params) return params.error();
  detail::BindVisitor vis{&r, &*params, {}};
  Req::Fields(out, vis);
  return vis.err;
}

template <RequestRecord Req, class Res, class Fn>
base::Error bindRouteWith(RouteGroup& group, Fn fn) {
  RouteDoc doc;
  doc.request_type = record::QualifiedTypeName(typeid(Req));
  doc.response_type = record::QualifiedTypeName(typeid(Res));
  doc.request_schema = record::SchemaOf<Req>();
  doc.response_schema = record::SchemaOf<Res>();
  detail::FileProbe probe;
  const Req sample{};
  Req::Fields(sample, probe);
  doc.has_file = probe.found;
  Handler h = [fn = std::move(fn)](Request& r) {
    Req req{};
    if (base::Error e = BindRequest(r, req)) {
      r.SetError(e);
      return;
    }
    Reply<Res> out = fn(r.Context(), req);
    if (out.res) r.SetHandlerResponse(record::Encode(*out.res));
    if (out.err) r.SetError(out.err);
  };
  bool nonBlocking = false;
  if constexpr (requires { Req::kNonBlocking; }) nonBlocking = Req::kNonBlocking;
  bool streamBody = false;
  if constexpr (requires { Req::kStreamBody; }) streamBody = Req::kStreamBody;
  return group.Bind(Req::kMeta, std::move(h), std::move(doc), nonBlocking, streamBody);
}

template <class C>
concept Controller = requires {
  C::kHandlers;
};

// Binds every handler method of a controller to the group at its root.
template <Controller C>
base::Error BindController(RouteGroup& group, C* controller) {
  base::Error err;
  std::apply([&](auto... methods) { ((err = err ? err : detail::bindRoute(group, controller, methods)), ...); },
             C::kHandlers);
  return err;
}

}  // namespace platform::http
