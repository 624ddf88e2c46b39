/*
 * Lets RTSP requests in by a user and password. It does this through a GstRTSPAuth subclass whose
 * state hangs on the object as keyed data: the borrowed SignIn, the owned Digest nonces and one
 * owned token. Authenticate reads the Authorization header as Basic or Digest and, on success,
 * lends the request the token. Check then refuses throttled addresses with 503 before the parent's
 * check, which answers 401 to any request without a token. Challenge writes that 401's headers. A
 * factory admits the token only after AllowSignedIn has been called on it.
 */
#include "rtsp_auth.h"

#include <memory>
#include <string>

#include "device_users.h"
#include "rtsp_digest.h"

namespace twincam::serve {
namespace {

// This one role name links the token that requests receive to the permissions that AllowSignedIn
// grants factories.
constexpr const char *kRole = "user";
constexpr const char *kRealm = "twincam";
constexpr const char *kSignInKey = "twincam-users";
constexpr const char *kTokenKey = "twincam-token";
constexpr const char *kNoncesKey = "twincam-nonces";

// The GObject instance and class structs hold only their parents; all state lives in the object's
// keyed data.
struct TwincamAuth {
    GstRTSPAuth parent;
};
struct TwincamAuthClass {
    GstRTSPAuthClass parent_class;
};

// This also defines twincam_auth_parent_class, which Check uses to call the parent's check.
G_DEFINE_TYPE(TwincamAuth, twincam_auth, GST_TYPE_RTSP_AUTH)

// What a request's Authorization header says: Basic's user and password, or Digest's parameters.
struct Given {
    GstRTSPAuthMethod scheme = GST_RTSP_AUTH_NONE;
    std::string address, user, password;       // password: Basic only
    std::string nonce, uri, response, realm;   // Digest only
};

// Names match without regard to case; a missing parameter, or one with no value, yields an empty
// string.
std::string Param(GstRTSPAuthCredential *credential, const char *name) {
    for (GstRTSPAuthParam **p = credential->params; p != nullptr && *p != nullptr; ++p) {
        if (g_ascii_strcasecmp((*p)->name, name) == 0 && (*p)->value != nullptr) return (*p)->value;
    }
    return "";
}

// The first credential of a scheme this server speaks; scheme NONE without one.
Given Credentials(GstRTSPContext *ctx) {
    Given given;
    // Without a request or a connection, the result stays scheme NONE, so the request gets no
    // token.
    if (ctx->request == nullptr || ctx->conn == nullptr) return given;
    std::unique_ptr<GstRTSPAuthCredential *, void (*)(GstRTSPAuthCredential **)> credentials(
        gst_rtsp_message_parse_auth_credentials(ctx->request, GST_RTSP_HDR_AUTHORIZATION),
        gst_rtsp_auth_credentials_free);
    for (GstRTSPAuthCredential **c = credentials.get(); c != nullptr && *c != nullptr; ++c) {
        if ((*c)->scheme == GST_RTSP_AUTH_BASIC && (*c)->authorization != nullptr) {
            gsize size = 0;
            // The decoded text is split at its first colon, so "ann:p:w" gives user "ann" and
            // password "p:w". Text with no colon skips this credential and moves on to the next.
            guchar *decoded = g_base64_decode((*c)->authorization, &size);
            const std::string text(reinterpret_cast<const char *>(decoded), size);
            g_free(decoded);
            const size_t colon = text.find(':');
            if (colon == std::string::npos) continue;
            given.scheme = GST_RTSP_AUTH_BASIC;
            given.user = text.substr(0, colon);
            given.password = text.substr(colon + 1);
        } else if ((*c)->scheme == GST_RTSP_AUTH_DIGEST) {
            given.scheme = GST_RTSP_AUTH_DIGEST;
            given.user = Param(*c, "username");
            given.nonce = Param(*c, "nonce");
            given.uri = Param(*c, "uri");
            given.response = Param(*c, "response");
            given.realm = Param(*c, "realm");
        } else {
            continue;
        }
        // The peer's address lets SignIn count failed sign-ins per address.
        given.address = gst_rtsp_connection_get_ip(ctx->conn);
        return given;
    }
    return given;
}

SignIn *SignInOf(GstRTSPAuth *auth) { return static_cast<SignIn *>(g_object_get_data(G_OBJECT(auth), kSignInKey)); }
const DigestNonces *NoncesOf(GstRTSPAuth *auth) {
    return static_cast<const DigestNonces *>(g_object_get_data(G_OBJECT(auth), kNoncesKey));
}

// Whether a Digest response proves a device user's password. A nonce this
// process did not make (one from before a restart) is no failure: the
// answer is a fresh challenge.
bool DigestPassed(GstRTSPAuth *auth, GstRTSPContext *ctx, const Given &given) {
    const DigestNonces *nonces = NoncesOf(auth);
    // A nonce that was not made here yields no token, so the 401 that follows carries a fresh
    // nonce.
    if (nonces == nullptr || !nonces->Made(given.nonce)) return false;
    const std::string method = gst_rtsp_method_as_text(ctx->method);
    // Prove hands each candidate password to the lambda, which recomputes the Digest response from
    // it and compares that with the one given. The realm must match as well.
    const SignIn::Result result = SignInOf(auth)->Prove(given.address, given.user, [&](const std::string &password) {
        return SameBytes(DigestResponse(given.user, kRealm, password, method, given.uri, given.nonce), given.response) &&
               given.realm == kRealm;
    });
    return result == SignIn::Result::kPassed;
}

// A request signed in with a user and password of the files gets the role's
// token; any other gets none, and the check that follows answers 401. The
// password is checked here, on the requests' thread: the media's threads
// send the streams.
gboolean Authenticate(GstRTSPAuth *auth, GstRTSPContext *ctx) {
    const Given given = Credentials(ctx);
    const bool passed =
        given.scheme == GST_RTSP_AUTH_BASIC
            ? SignInOf(auth)->Check(given.address, given.user, given.password) == SignIn::Result::kPassed
            : given.scheme == GST_RTSP_AUTH_DIGEST && DigestPassed(auth, ctx, given);
    // The token stays owned by the auth object; the context only borrows it.
    if (passed) ctx->token = static_cast<GstRTSPToken *>(g_object_get_data(G_OBJECT(auth), kTokenKey));
    // This always returns TRUE: failure shows only as a missing token, which the check then
    // answers with 401.
    return TRUE;
}

// An address throttled for its failed sign-ins gets 503, without a password check.
gboolean Check(GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check) {
    const Given given = Credentials(ctx);
    // Only a request that gave credentials but got no token is asked about throttling. Quick
    // decides without a password check, and a Digest request passes an empty password here.
    if (ctx->token == nullptr && given.scheme != GST_RTSP_AUTH_NONE &&
        SignInOf(auth)->Quick(given.address, given.user, given.password) == SignIn::Result::kThrottled) {
        GstRTSPMessage *response = nullptr;
        gst_rtsp_message_new_response(&response, GST_RTSP_STS_SERVICE_UNAVAILABLE, nullptr, ctx->request);
        gst_rtsp_message_add_header(response, GST_RTSP_HDR_RETRY_AFTER, "60");
        // The 503 is sent here, and FALSE stops the request from going any further.
        gst_rtsp_client_send_message(ctx->client, ctx->session, response);
        gst_rtsp_message_free(response);
        return FALSE;
    }
    return GST_RTSP_AUTH_CLASS(twincam_auth_parent_class)->check(auth, ctx, check);
}

// The 401's challenges: Digest first where device users can answer it, then Basic.
void Challenge(GstRTSPAuth *auth, GstRTSPContext *ctx) {
    // Nonces exist only when device users exist, so only then is Digest offered.
    if (const DigestNonces *nonces = NoncesOf(auth)) {
        const std::string digest = std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + nonces->Make() + "\"";
        gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_WWW_AUTHENTICATE, digest.c_str());
    }
    const std::string basic = std::string("Basic realm=\"") + kRealm + "\"";
    gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_WWW_AUTHENTICATE, basic.c_str());
}

void twincam_auth_class_init(TwincamAuthClass *klass) {
    klass->parent_class.authenticate = Authenticate;
    klass->parent_class.check = Check;
    klass->parent_class.generate_authenticate_header = Challenge;
}
void twincam_auth_init(TwincamAuth *) {}

}  // namespace

GstRTSPAuth *MakeRtspAuth(SignIn *signIn) {
    // Without a SignIn, every request gets the role through the default token, so no credentials
    // are asked for.
    if (signIn == nullptr) {
        GstRTSPAuth *auth = gst_rtsp_auth_new();
        GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr);
        gst_rtsp_auth_set_default_token(auth, token);
        gst_rtsp_token_unref(token);
        return auth;
    }
    auto *auth = GST_RTSP_AUTH(g_object_new(twincam_auth_get_type(), nullptr));
    // Stored with no destroy function: the SignIn is not owned by the auth object and must outlive
    // it.
    g_object_set_data(G_OBJECT(auth), kSignInKey, signIn);
    if (signIn->HasDeviceUsers()) {
        // The nonces are deleted along with the auth object.
        g_object_set_data_full(G_OBJECT(auth), kNoncesKey, new DigestNonces(),
                               [](gpointer n) { delete static_cast<DigestNonces *>(n); });
    }
    // One token for every signed-in request: the context only borrows it.
    GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr);
    // The token is unreffed when the auth object is finalized.
    g_object_set_data_full(G_OBJECT(auth), kTokenKey, token,
                           [](gpointer t) { gst_rtsp_token_unref(static_cast<GstRTSPToken *>(t)); });
    return auth;
}
bool SetRtspCertificate(GstRTSPAuth *auth, const std::string &pem, std::string *error) {
    GError *failure = nullptr;
    GTlsCertificate *certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &failure);
    if (certificate == nullptr) {
        *error = std::string("RTSPS: ") + (failure != nullptr ? failure->message : "the certificate is refused") +
                 " (is glib-networking installed?)";
        if (failure != nullptr) g_error_free(failure);
        return false;
    }
    gst_rtsp_auth_set_tls_certificate(auth, certificate);
    g_object_unref(certificate);
    return true;
}

void AllowSignedIn(GstRTSPMediaFactory *factory) {
    // A signed-in token may both reach this factory's media and have them constructed.
    gst_rtsp_media_factory_add_role(factory, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
}

}  // namespace twincam::serve
