// Command gobaseline is the comparison server of the webhook benchmark: the
// smallest program a team might write instead of the service. It decodes the
// same JSON message, lower-cases and keyword-scans the content, counts the
// turn in a mutex-guarded map of sessions and answers with the same six keys.
// Standard library only.
//
// Usage: gobaseline -addr 127.0.0.1:PORT
package main

import (
	"encoding/json"
	"flag"
	"log"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"time"
)

type message struct {
	MessageID   string     `json:"message_id"`
	Channel     string     `json:"channel"`
	OpenID      string     `json:"open_id"`
	UserID      string     `json:"user_id"`
	Content     string     `json:"content"`
	ContentType string     `json:"content_type"`
	Timestamp   *time.Time `json:"timestamp"`
	ReplyTo     string     `json:"reply_to"`
}

// Field order is the key order of the encoded answer.
type answer struct {
	Handoff   bool   `json:"handoff"`
	Intent    string `json:"intent"`
	Received  bool   `json:"received"`
	Reply     string `json:"reply"`
	SessionID string `json:"session_id"`
	TicketID  string `json:"ticket_id"`
}

type rule struct {
	intent   string
	keywords []string
	handoff  bool
}

// Tried in order; the first rule with a keyword in the text wins.
var rules = []rule{
	{"refund", []string{"退款", "refund"}, true},
	{"security", []string{"泄露", "安全", "被盗", "攻击"}, true},
	{"handoff", []string{"人工", "客服", "human"}, true},
	{"quota", []string{"额度", "配额", "quota"}, false},
	{"token", []string{"token", "消耗", "用量"}, false},
	{"error", []string{"报错", "错误", "error", "异常"}, false},
}

var replies = map[string]string{
	"quota":   "当前版本暂未接入实时配额查询，建议先在控制台查看配额页；如需人工协助请回复人工客服。",
	"token":   "当前版本暂未接入实时 Token 统计，建议先查看控制台用量页；如需人工协助请回复人工客服。",
	"error":   "若您遇到错误，请提供报错时间、请求 ID 和复现步骤，我们会优先协助排查。",
	"general": "已收到您的问题。当前系统可处理常见 FAQ；若问题复杂或涉及账户安全，会自动转人工。",
}

const handoffReply = "已为您转人工客服，请稍候，我们会尽快处理。"

type session struct {
	turns  int
	status string
}

type server struct {
	mu       sync.Mutex
	sessions map[string]*session
}

func recognize(content string) (string, bool) {
	text := strings.ToLower(strings.TrimSpace(content))
	for _, r := range rules {
		for _, k := range r.keywords {
			if strings.Contains(text, k) {
				return r.intent, r.handoff
			}
		}
	}
	return "general", false
}

func writeError(w http.ResponseWriter, status int, code, msg string) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(map[string]any{"error": map[string]string{"code": code, "message": msg}})
}

func (s *server) webhook(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		writeError(w, http.StatusMethodNotAllowed, "CS_HTTP_405", "method not allowed")
		return
	}
	var m message
	dec := json.NewDecoder(http.MaxBytesReader(w, r.Body, 1<<20))
	dec.DisallowUnknownFields()
	if err := dec.Decode(&m); err != nil {
		writeError(w, http.StatusBadRequest, "CS_REQ_4001", "invalid JSON")
		return
	}
	m.Channel = strings.TrimSpace(m.Channel)
	m.OpenID = strings.TrimSpace(m.OpenID)
	m.Content = strings.TrimSpace(m.Content)
	if m.Channel == "" || m.OpenID == "" || m.Content == "" {
		writeError(w, http.StatusBadRequest, "CS_REQ_4002", "channel, open_id and content are required")
		return
	}
	intent, handoff := recognize(m.Content)
	now := time.Now()
	id := m.Channel + ":" + m.OpenID

	s.mu.Lock()
	sess := s.sessions[id]
	if sess == nil {
		sess = &session{status: "idle"}
		s.sessions[id] = sess
	}
	sess.turns++
	if handoff {
		sess.status = "handoff"
	} else {
		sess.status = "idle"
	}
	s.mu.Unlock()

	a := answer{Intent: intent, Received: true, SessionID: id, Handoff: handoff}
	if handoff {
		a.Reply = handoffReply
		a.TicketID = id + "-" + strconv.FormatInt(now.UnixNano(), 10)
	} else if reply, ok := replies[intent]; ok {
		a.Reply = reply
	} else {
		a.Reply = replies["general"]
	}
	body, err := json.Marshal(a)
	if err != nil {
		writeError(w, http.StatusInternalServerError, "CS_SYS_5001", "internal error")
		return
	}
	w.Header().Set("Content-Type", "application/json")
	_, _ = w.Write(body)
}

func main() {
	addr := flag.String("addr", "127.0.0.1:8081", "listen address")
	flag.Parse()
	s := &server{sessions: make(map[string]*session)}
	mux := http.NewServeMux()
	mux.HandleFunc("/api/v1/customer-service/webhook", s.webhook)
	srv := &http.Server{Addr: *addr, Handler: mux, ReadHeaderTimeout: 5 * time.Second}
	log.Fatal(srv.ListenAndServe())
}
