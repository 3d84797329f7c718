// A reference /vode hub in the common Go form, for smartviewer_load's
// comparisons (--brindle PATH runs it): a goroutine per connection reading,
// one more writing from a buffered channel of 256 messages (full: the message
// is dropped), meetings in a map under a lock, and a pointer position from
// any member serialised once and handed to every other member's channel.
// It speaks only what the load tool sends: the login and the join are
// answered without a back end, and everything else is ignored. No pings.
//
//	gohub -c CONFIG   (reads nodePort=PORT; nodeSSLCert and nodeSSLKey, when set, make it serve wss://)
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"log"
	"net/http"
	"os"
	"strings"
	"sync"

	"github.com/gorilla/websocket"
)

const queueLength = 256

type client struct {
	conn    *websocket.Conn
	send    chan []byte
	meeting *meeting
}

type meeting struct {
	mu      sync.RWMutex
	members map[*client]struct{}
}

type hub struct {
	mu       sync.Mutex
	meetings map[string]*meeting
}

type envelope struct {
	Type    string          `json:"type"`
	Payload json.RawMessage `json:"payload"`
}

func (h *hub) join(c *client, id string) {
	h.mu.Lock()
	m := h.meetings[id]
	if m == nil {
		m = &meeting{members: map[*client]struct{}{}}
		h.meetings[id] = m
	}
	h.mu.Unlock()
	m.mu.Lock()
	m.members[c] = struct{}{}
	m.mu.Unlock()
	c.meeting = m
}

func (h *hub) leave(c *client) {
	if m := c.meeting; m != nil {
		m.mu.Lock()
		delete(m.members, c)
		m.mu.Unlock()
	}
}

// The message goes to every other member; a full queue drops it.
func (m *meeting) relay(from *client, message []byte) {
	m.mu.RLock()
	defer m.mu.RUnlock()
	for member := range m.members {
		if member == from {
			continue
		}
		select {
		case member.send <- message:
		default:
		}
	}
}

func (c *client) enqueue(message []byte) {
	select {
	case c.send <- message:
	default:
	}
}

func (c *client) writer() {
	for message := range c.send {
		if err := c.conn.WriteMessage(websocket.TextMessage, message); err != nil {
			break
		}
	}
	c.conn.Close()
}

func (h *hub) reader(c *client) {
	defer func() {
		h.leave(c)
		close(c.send)
	}()
	c.conn.SetReadLimit(51200)
	for {
		_, data, err := c.conn.ReadMessage()
		if err != nil {
			return
		}
		var in envelope
		if json.Unmarshal(data, &in) != nil {
			continue
		}
		switch in.Type {
		case "SEND_AUTH_INFO":
			c.enqueue([]byte(`{"type":"RECEIVE_AUTH_INFO","payload":{}}`))
		case "DocumentViewer/Meeting/SEND_MEETING_INFO":
			var join struct {
				ID string `json:"id"`
			}
			if json.Unmarshal(in.Payload, &join) != nil || c.meeting != nil {
				continue
			}
			h.join(c, join.ID)
			c.enqueue([]byte(`{"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO","payload":{}}`))
		case "PresenterPointer/SEND_CHANGE_POINTER_POSITION":
			if c.meeting == nil {
				continue
			}
			var pointer struct {
				Position struct {
					X int64 `json:"x"`
					Y int64 `json:"y"`
				} `json:"position"`
			}
			if json.Unmarshal(in.Payload, &pointer) != nil {
				continue
			}
			notice, _ := json.Marshal(map[string]any{
				"type":    "PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION",
				"payload": map[string]any{"position": pointer.Position},
			})
			c.meeting.relay(c, notice)
		}
	}
}

func settings(path string) map[string]string {
	out := map[string]string{}
	f, err := os.Open(path)
	if err != nil {
		log.Fatal(err)
	}
	defer f.Close()
	lines := bufio.NewScanner(f)
	for lines.Scan() {
		if k, v, ok := strings.Cut(lines.Text(), "="); ok {
			out[strings.TrimSpace(k)] = strings.TrimSpace(v)
		}
	}
	return out
}

func main() {
	config := flag.String("c", "", "configuration file (nodePort=…)")
	flag.Parse()
	conf := settings(*config)
	h := &hub{meetings: map[string]*meeting{}}
	upgrader := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
	http.HandleFunc("/vode", func(w http.ResponseWriter, r *http.Request) {
		conn, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		c := &client{conn: conn, send: make(chan []byte, queueLength)}
		go c.writer()
		h.reader(c)
	})
	addr := "127.0.0.1:" + conf["nodePort"]
	if conf["nodeSSLCert"] != "" {
		log.Fatal(http.ListenAndServeTLS(addr, conf["nodeSSLCert"], conf["nodeSSLKey"], nil))
	}
	log.Fatal(http.ListenAndServe(addr, nil))
}
